#pragma once
// A TCP proxy on 127.0.0.1 under test control: it forwards every connection
// to a target on the loopback and can cut the link, stall it (stop forwarding
// while the sockets stay open, as a radio link that fades without a word),
// refuse new connections (as an unreachable server), or shape it like a
// cellular link: a byte rate in each direction and a one-way delay.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The link between client and server. A rate of 0 is unlimited; a delay of 0
// adds none. 1 Mbit/s each way with 150 ms round trip is {125000, 125000, 75}.
struct LinkShape {
    uint32_t to_server_bytes_per_s = 0;
    uint32_t to_client_bytes_per_s = 0;
    uint32_t one_way_delay_ms = 0;
};

class TcpProxy {
public:
    // `target_host` must be a loopback address: the proxy never leaves the machine.
    TcpProxy(std::string target_host, int target_port);
    ~TcpProxy();
    TcpProxy(const TcpProxy &) = delete;
    TcpProxy &operator=(const TcpProxy &) = delete;

    // Listens on 127.0.0.1:`listen_port` (0: a free port) and starts
    // forwarding. 0 or 1.
    int start(int listen_port = 0);
    void stop();
    int port() const { return port_; }

    // Closes every open connection on both sides. New ones are forwarded.
    void cut();
    // While on, nothing is forwarded in either direction and nothing is read,
    // but every socket stays open; data waits in the kernel's buffers. New
    // connections are accepted and stalled as well.
    void stall(bool on);
    // While on, connection attempts are refused (the port stops listening);
    // open connections are left alone.
    void refuse(bool on);

    // Connections accepted from now on go to `target_port` (on the same
    // host); open ones keep their server.
    void retarget(int target_port);

    // Shapes every connection, open ones included, from now on. Bytes enter
    // a queue at the sending side, leave it at the direction's rate (as over
    // the radio's bottleneck) and arrive `one_way_delay_ms` later. The queue
    // holds at most kShapedQueueBytes; beyond that the proxy stops reading
    // and the sender's own socket fills, as with a modem's buffer.
    void shape(const LinkShape &shape);
    static constexpr size_t kShapedQueueBytes = 64 * 1024;

    // Connections accepted since start, and those open now.
    int accepted() const { return accepted_.load(); }
    int open_connections() const;

    // Bytes delivered to servers and to clients since start, all connections.
    uint64_t bytes_to_server() const { return bytes_to_server_.load(); }
    uint64_t bytes_to_client() const { return bytes_to_client_.load(); }

private:
    // Bytes in flight between two sockets. `queued` waits for the rate,
    // `flight` for the delay (each piece with the time it arrives), `ready`
    // for the receiving socket to take it.
    struct Piece {
        int64_t due_ns;
        std::string bytes;
    };
    struct Direction {
        std::string queued;
        std::deque<Piece> flight;
        size_t in_flight = 0;
        std::string ready;
        double credit = 0;      // bytes the rate allows to leave now
        int64_t credit_ns = 0;  // when `credit` was last brought up to date
        size_t held() const { return queued.size() + in_flight + ready.size(); }
    };
    struct Link {
        int client = -1;
        int server = -1;
        Direction to_server;  // read from the client, not yet written
        Direction to_client;
        // A side that closed its end: what it sent is still delivered (a
        // last packet must not vanish in the delay), then the link closes.
        bool client_done = false;
        bool server_done = false;
    };

    void run();
    void accept_one();
    bool pump(Link &link, short client_events, short server_events);
    // Moves bytes along `dir` as far as rate and delay allow at `now_ns`;
    // returns the nanoseconds until the next move is due, or -1 for none.
    static int64_t advance(Direction &dir, uint32_t rate, int64_t delay_ns, int64_t now_ns);
    int open_listener();
    void wake();
    void close_link(Link &link);
    // Hands a control change to the proxy thread and waits until it applies.
    void apply(void (*change)(TcpProxy &, bool), bool on);

    std::string target_host_;
    int target_port_;  // written under mutex_, read by the proxy thread
    int port_ = 0;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<int> accepted_{0};

    std::vector<Link> links_;  // touched only by the proxy thread

    mutable std::mutex mutex_;
    std::condition_variable applied_;
    LinkShape shape_;            // written under mutex_
    std::atomic<uint64_t> bytes_to_server_{0};
    std::atomic<uint64_t> bytes_to_client_{0};
    bool stalled_ = false;
    bool refusing_ = false;
    bool cut_requested_ = false;
    unsigned requested_ = 0;   // control changes asked for...
    unsigned done_ = 0;        // ...and applied by the proxy thread
    int open_count_ = 0;
};
