#include "tcp_proxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kChunk = 64 * 1024;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool loopback(const std::string &host)
{
    struct in_addr addr;
    return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

int connect_to(const std::string &host, int port)
{
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (!loopback(host) || inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

enum class Read { kData, kEnd, kError };

// Reads what `from` has into `pending`.
Read read_into(int from, std::string &pending)
{
    char buf[kChunk];
    const ssize_t n = read(from, buf, sizeof buf);
    if (n > 0) {
        pending.append(buf, static_cast<size_t>(n));
        return Read::kData;
    }
    if (n == 0)
        return Read::kEnd;
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Read::kData : Read::kError;
}

bool write_from(int to, std::string &pending, std::atomic<uint64_t> &delivered)
{
    const ssize_t n = send(to, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n >= 0) {
        pending.erase(0, static_cast<size_t>(n));
        delivered += static_cast<uint64_t>(n);
        return true;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// The smallest piece worth waking up for on a rate-limited direction: about
// one segment, so a slow link is not served a few bytes at a time.
constexpr size_t kMinPiece = 512;

} // namespace

TcpProxy::TcpProxy(std::string target_host, int target_port)
    : target_host_(std::move(target_host)), target_port_(target_port)
{
}

TcpProxy::~TcpProxy() { stop(); }

int TcpProxy::open_listener()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) {
        close(fd);
        return 1;
    }
    set_nonblocking(fd);
    port_ = ntohs(sa.sin_port);
    listen_fd_ = fd;
    return 0;
}

int TcpProxy::start(int listen_port)
{
    if (running_ || !loopback(target_host_))
        return 1;
    port_ = listen_port;
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    if (open_listener() != 0)
        return 1;
    running_ = true;
    thread_ = std::thread(&TcpProxy::run, this);
    return 0;
}

void TcpProxy::stop()
{
    if (running_.exchange(false)) {
        wake();
        thread_.join();
    }
    for (Link &link : links_)
        close_link(link);
    links_.clear();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
    for (int &fd : wake_pipe_) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void TcpProxy::wake()
{
    const char byte = 1;
    ssize_t ignored = write(wake_pipe_[1], &byte, 1);
    (void)ignored;
}

void TcpProxy::apply(void (*change)(TcpProxy &, bool), bool on)
{
    std::unique_lock<std::mutex> lock(mutex_);
    change(*this, on);
    const unsigned ticket = ++requested_;
    if (!running_)
        return;
    wake();
    applied_.wait_for(lock, std::chrono::seconds(10), [&] { return done_ >= ticket || !running_; });
}

void TcpProxy::cut()
{
    apply([](TcpProxy &p, bool) { p.cut_requested_ = true; }, true);
}

void TcpProxy::stall(bool on)
{
    apply([](TcpProxy &p, bool value) { p.stalled_ = value; }, on);
}

void TcpProxy::refuse(bool on)
{
    apply([](TcpProxy &p, bool value) { p.refusing_ = value; }, on);
}

void TcpProxy::shape(const LinkShape &shape)
{
    std::unique_lock<std::mutex> lock(mutex_);
    shape_ = shape;
    const unsigned ticket = ++requested_;
    if (!running_)
        return;
    wake();
    applied_.wait_for(lock, std::chrono::seconds(10), [&] { return done_ >= ticket || !running_; });
}

void TcpProxy::retarget(int target_port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    target_port_ = target_port;
}

int TcpProxy::open_connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return open_count_;
}

void TcpProxy::close_link(Link &link)
{
    if (link.client >= 0)
        close(link.client);
    if (link.server >= 0)
        close(link.server);
    link.client = link.server = -1;
}

void TcpProxy::accept_one()
{
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    ++accepted_;
    int target_port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        target_port = target_port_;
    }
    // The target is on the loopback: a blocking connect answers at once.
    const int server = connect_to(target_host_, target_port);
    if (server < 0) {
        close(client);
        return;
    }
    const int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    set_nonblocking(client);
    set_nonblocking(server);
    Link link;
    link.client = client;
    link.server = server;
    links_.push_back(std::move(link));
}

bool TcpProxy::pump(Link &link, short client_events, short server_events)
{
    if (client_events & POLLIN) {
        const Read r = read_into(link.client, link.to_server.queued);
        if (r == Read::kError)
            return false;
        link.client_done = link.client_done || r == Read::kEnd;
    }
    if (server_events & POLLIN) {
        const Read r = read_into(link.server, link.to_client.queued);
        if (r == Read::kError)
            return false;
        link.server_done = link.server_done || r == Read::kEnd;
    }
    if ((client_events & POLLOUT) && !write_from(link.client, link.to_client.ready, bytes_to_client_))
        return false;
    if ((server_events & POLLOUT) && !write_from(link.server, link.to_server.ready, bytes_to_server_))
        return false;
    const short broken = POLLERR | POLLHUP | POLLNVAL;
    return !((client_events & broken) && !(client_events & POLLIN)) &&
           !((server_events & broken) && !(server_events & POLLIN));
}

int64_t TcpProxy::advance(Direction &dir, uint32_t rate, int64_t delay_ns, int64_t now)
{
    int64_t next = -1;
    size_t leaving = dir.queued.size();
    if (rate > 0) {
        if (dir.credit_ns > 0)
            dir.credit += static_cast<double>(now - dir.credit_ns) * rate / 1e9;
        dir.credit_ns = now;
        // An idle link saves up no more than about 10 ms of sending; a busy
        // one keeps what a late turn of the loop owes it, so the average
        // rate holds on a loaded machine.
        const double burst = std::max(static_cast<double>(kMinPiece), rate / 100.0);
        if (dir.queued.empty() && dir.credit > burst)
            dir.credit = burst;
        leaving = std::min(leaving, static_cast<size_t>(dir.credit));
        dir.credit -= static_cast<double>(leaving);
        if (dir.queued.size() > leaving) {
            const double want = static_cast<double>(std::min(dir.queued.size() - leaving, kMinPiece));
            next = static_cast<int64_t>((want - dir.credit) * 1e9 / rate) + 1;
        }
    }
    if (leaving > 0) {
        if (delay_ns > 0) {
            dir.flight.push_back(Piece{now + delay_ns, dir.queued.substr(0, leaving)});
            dir.in_flight += leaving;
        } else {
            dir.ready.append(dir.queued, 0, leaving);
        }
        dir.queued.erase(0, leaving);
    }
    while (!dir.flight.empty() && dir.flight.front().due_ns <= now) {
        dir.ready += dir.flight.front().bytes;
        dir.in_flight -= dir.flight.front().bytes.size();
        dir.flight.pop_front();
    }
    if (!dir.flight.empty()) {
        const int64_t due = dir.flight.front().due_ns - now;
        next = next < 0 ? due : std::min(next, due);
    }
    return next;
}

void TcpProxy::run()
{
    std::vector<struct pollfd> fds;
    while (running_) {
        bool stalled;
        LinkShape shape;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stalled = stalled_;
            shape = shape_;
            if (cut_requested_) {
                for (Link &link : links_)
                    close_link(link);
                links_.clear();
                cut_requested_ = false;
            }
            if (refusing_ && listen_fd_ >= 0) {
                close(listen_fd_);
                listen_fd_ = -1;
            } else if (!refusing_ && listen_fd_ < 0) {
                open_listener();
            }
            open_count_ = static_cast<int>(links_.size());
            done_ = requested_;
        }
        applied_.notify_all();

        // Bytes move along each direction before the poll, so that the
        // poll waits for the sockets or for the next byte due, whichever
        // comes first.
        int64_t next_ns = -1;
        if (!stalled) {
            const int64_t now = now_ns();
            const int64_t delay_ns = static_cast<int64_t>(shape.one_way_delay_ms) * 1000000;
            for (Link &link : links_) {
                for (const int64_t due : {advance(link.to_server, shape.to_server_bytes_per_s, delay_ns, now),
                                          advance(link.to_client, shape.to_client_bytes_per_s, delay_ns, now)}) {
                    if (due >= 0)
                        next_ns = next_ns < 0 ? due : std::min(next_ns, due);
                }
                if ((link.client_done && link.to_server.held() == 0) ||
                    (link.server_done && link.to_client.held() == 0))
                    close_link(link);
            }
        }
        fds.clear();
        fds.push_back({wake_pipe_[0], POLLIN, 0});
        fds.push_back({listen_fd_, static_cast<short>(listen_fd_ >= 0 ? POLLIN : 0), 0});
        for (const Link &link : links_) {
            short to_client = 0, to_server = 0;
            if (!stalled && link.client >= 0) {
                if (!link.client_done && link.to_server.held() < kShapedQueueBytes)
                    to_client |= POLLIN;
                if (!link.to_server.ready.empty())
                    to_server |= POLLOUT;
                if (!link.server_done && link.to_client.held() < kShapedQueueBytes)
                    to_server |= POLLIN;
                if (!link.to_client.ready.empty())
                    to_client |= POLLOUT;
            }
            fds.push_back({link.client, to_client, 0});
            fds.push_back({link.server, to_server, 0});
        }
        // A stalled link still reports hang-ups; the timeout keeps such a
        // report from spinning the loop.
        int timeout_ms = stalled ? 50 : 200;
        if (next_ns >= 0)
            timeout_ms = std::min(timeout_ms, static_cast<int>((next_ns + 999999) / 1000000));
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(wake_pipe_[0], drain, sizeof drain) > 0) {
            }
        }
        if (listen_fd_ >= 0 && (fds[1].revents & POLLIN))
            accept_one();
        for (size_t i = 0, f = 2; i < links_.size() && f + 1 < fds.size(); ++i, f += 2) {
            if (stalled || links_[i].client < 0)
                continue;
            if (!pump(links_[i], fds[f].revents, fds[f + 1].revents))
                close_link(links_[i]);
        }
        for (size_t i = 0; i < links_.size();) {
            if (links_[i].client < 0)
                links_.erase(links_.begin() + static_cast<long>(i));
            else
                ++i;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = requested_;
    applied_.notify_all();
}
