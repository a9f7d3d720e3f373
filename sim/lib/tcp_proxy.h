#pragma once
// A TCP proxy on 127.0.0.1 under test control: it forwards every connection
// to a target on the loopback and can cut the link, stall it (stop forwarding
// while the sockets stay open, as a radio link that fades without a word), or
// refuse new connections (as an unreachable server).
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

    // Connections accepted since start, and those open now.
    int accepted() const { return accepted_.load(); }
    int open_connections() const;

private:
    struct Link {
        int client = -1;
        int server = -1;
        std::string to_server;  // read from the client, not yet written
        std::string to_client;
    };

    void run();
    void accept_one();
    bool pump(Link &link, short client_events, short server_events);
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
    bool stalled_ = false;
    bool refusing_ = false;
    bool cut_requested_ = false;
    unsigned requested_ = 0;   // control changes asked for...
    unsigned done_ = 0;        // ...and applied by the proxy thread
    int open_count_ = 0;
};
