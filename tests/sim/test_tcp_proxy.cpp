// The test proxy's link shaping: bytes arrive intact and in order, no faster
// than the rate of their direction, the other direction unhindered, and every
// byte at least one delay after it was sent. Bounds are loose on purpose:
// the machine running this is shared.
#include "tcp_proxy.h"

#include "fd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Ends {
    UniqueFd client;
    UniqueFd server;
};

// A server socket on 127.0.0.1 with a proxy in front of it.
class ShapedLink : public testing::Test {
protected:
    void SetUp() override
    {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listener_.valid());
        struct sockaddr_in sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ASSERT_EQ(bind(listener_.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(listener_.get(), 4), 0);
        ASSERT_EQ(getsockname(listener_.get(), reinterpret_cast<struct sockaddr *>(&sa), &len), 0);
        proxy_ = std::make_unique<TcpProxy>("127.0.0.1", ntohs(sa.sin_port));
        ASSERT_EQ(proxy_->start(), 0);
    }

    Ends connect_through()
    {
        Ends ends;
        ends.client.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        struct sockaddr_in sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(proxy_->port()));
        if (connect(ends.client.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0)
            return ends;
        ends.server.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const int on = 1;
        setsockopt(ends.client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(ends.server.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A broken proxy must fail the test, not hang it.
        const struct timeval limit = {30, 0};
        for (int fd : {ends.client.get(), ends.server.get()}) {
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
        return ends;
    }

    UniqueFd listener_;
    std::unique_ptr<TcpProxy> proxy_;
};

unsigned char pattern(size_t i) { return static_cast<unsigned char>((i * 7 + i / 251) & 0xff); }

bool send_pattern(int fd, size_t bytes)
{
    unsigned char buf[4096];
    for (size_t done = 0; done < bytes;) {
        const size_t n = std::min(sizeof buf, bytes - done);
        for (size_t i = 0; i < n; ++i)
            buf[i] = pattern(done + i);
        const ssize_t sent = send(fd, buf, n, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Seconds from `start` until all `bytes` of the pattern arrived, or -1 when a
// byte is wrong or missing.
double receive_pattern(int fd, size_t bytes, Clock::time_point start)
{
    unsigned char buf[4096];
    for (size_t done = 0; done < bytes;) {
        const ssize_t n = recv(fd, buf, std::min(sizeof buf, bytes - done), 0);
        if (n <= 0)
            return -1;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != pattern(done + static_cast<size_t>(i)))
                return -1;
        }
        done += static_cast<size_t>(n);
    }
    return since(start);
}

// Both directions at once, as an uploader and its broker use a link.
struct Transfer {
    double to_server_s = -1;
    double to_client_s = -1;
};

Transfer both_ways(Ends &ends, size_t to_server, size_t to_client)
{
    Transfer t;
    const Clock::time_point start = Clock::now();
    std::thread up([&] { send_pattern(ends.client.get(), to_server); });
    std::thread down([&] { send_pattern(ends.server.get(), to_client); });
    std::thread down_rx([&] { t.to_client_s = receive_pattern(ends.client.get(), to_client, start); });
    t.to_server_s = receive_pattern(ends.server.get(), to_server, start);
    down_rx.join();
    up.join();
    down.join();
    return t;
}

// One byte there and one back; seconds.
double round_trip(Ends &ends)
{
    const Clock::time_point start = Clock::now();
    char byte = 'p';
    if (send(ends.client.get(), &byte, 1, MSG_NOSIGNAL) != 1 || recv(ends.server.get(), &byte, 1, 0) != 1 ||
        send(ends.server.get(), &byte, 1, MSG_NOSIGNAL) != 1 || recv(ends.client.get(), &byte, 1, 0) != 1)
        return -1;
    return since(start);
}

TEST_F(ShapedLink, EachDirectionKeepsItsOwnRate)
{
    constexpr uint32_t kRate = 50000;
    constexpr size_t kBytes = 100000; // two seconds at the rate
    const double at_rate = static_cast<double>(kBytes) / kRate;
    // An unlimited direction carries four times as much: held to the rate
    // it would need eight seconds, so a bound of two is generous and still
    // tells the two apart.
    constexpr size_t kFreeBytes = 4 * kBytes;
    struct Case {
        const char *name;
        LinkShape shape;
        bool server_bound_limited, client_bound_limited;
    };
    const Case cases[] = {
        {"towards the server", {kRate, 0, 0}, true, false},
        {"towards the client", {0, kRate, 0}, false, true},
        {"both ways with a delay", {kRate, kRate, 100}, true, true},
    };
    uint64_t to_server = 0, to_client = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        proxy_->shape(c.shape);
        Ends ends = connect_through();
        ASSERT_TRUE(ends.server.valid());
        const size_t up = c.server_bound_limited ? kBytes : kFreeBytes;
        const size_t down = c.client_bound_limited ? kBytes : kFreeBytes;
        const Transfer t = both_ways(ends, up, down);
        to_server += up;
        to_client += down;
        ASSERT_GE(t.to_server_s, 0) << "bytes towards the server lost or changed";
        ASSERT_GE(t.to_client_s, 0) << "bytes towards the client lost or changed";
        for (const auto &d : {std::make_pair(c.server_bound_limited, t.to_server_s),
                              std::make_pair(c.client_bound_limited, t.to_client_s)}) {
            if (d.first) {
                // No faster than the rate allows (less a burst of 10 ms),
                // and not several times slower either.
                EXPECT_GE(d.second, 0.9 * at_rate);
                EXPECT_LE(d.second, 5 * at_rate + 5);
            } else {
                EXPECT_LT(d.second, at_rate);
            }
        }
        // The proxy counts a write once it returns, which can be just after
        // the reader here has the bytes.
        const Clock::time_point asked = Clock::now();
        while ((proxy_->bytes_to_server() != to_server || proxy_->bytes_to_client() != to_client) &&
               since(asked) < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(proxy_->bytes_to_server(), to_server);
        EXPECT_EQ(proxy_->bytes_to_client(), to_client);
    }
}

TEST_F(ShapedLink, DelayAddsToEveryRoundTripAndGoesAway)
{
    Ends ends = connect_through();
    ASSERT_TRUE(ends.server.valid());
    // Shaping applies to a connection already open.
    proxy_->shape({125000, 125000, 75});
    double fastest = 1e9;
    for (int i = 0; i < 5; ++i) {
        const double rtt = round_trip(ends);
        ASSERT_GE(rtt, 0);
        fastest = std::min(fastest, rtt);
    }
    EXPECT_GE(fastest, 0.150);
    EXPECT_LT(fastest, 2.0);

    proxy_->shape({});
    fastest = 1e9;
    for (int i = 0; i < 5; ++i) {
        const double rtt = round_trip(ends);
        ASSERT_GE(rtt, 0);
        fastest = std::min(fastest, rtt);
    }
    EXPECT_LT(fastest, 0.075);
}

// What a client sends just before it closes (an MQTT DISCONNECT, say) still
// reaches the server after the delay, and then the server sees the close.
TEST_F(ShapedLink, BytesSentBeforeACloseStillArrive)
{
    proxy_->shape({125000, 125000, 200});
    Ends ends = connect_through();
    ASSERT_TRUE(ends.server.valid());
    ASSERT_TRUE(send_pattern(ends.client.get(), 3000));
    ends.client.reset();
    EXPECT_GE(receive_pattern(ends.server.get(), 3000, Clock::now()), 0);
    char byte;
    EXPECT_EQ(recv(ends.server.get(), &byte, 1, 0), 0);
}

} // namespace
