#pragma once
// The real mosquitto broker for tests: started as a child process on
// 127.0.0.1 with free ports and a configuration, password file and TLS
// material of its own, stopped and restarted on the same ports; and a
// subscriber that records every message it receives.
#include "process.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;

// A certificate and its private key, as PEM files.
struct TlsPair {
    std::string cert;
    std::string key;
};

// Makes a self-signed CA named `name` in `dir` (<name>.crt, <name>.key). 0 or 1.
int make_test_ca(const std::string &dir, const std::string &name, TlsPair &ca);

// Makes a certificate named `name` signed by `ca`, for `alt_names` in
// subjectAltName form ("IP:127.0.0.1,DNS:localhost"); empty for a client
// certificate. 0 or 1.
int make_test_certificate(const std::string &dir, const std::string &name, const TlsPair &ca,
                          const std::string &alt_names, TlsPair &out);

struct BrokerOptions {
    bool allow_anonymous = true;
    std::vector<std::pair<std::string, std::string>> users;  // user name, password
    // Adds a TLS listener whose server certificate (for 127.0.0.1 and
    // localhost) is signed by a CA made for this broker; the plain listener
    // stays for subscribers.
    bool tls = false;
    std::string tls_alt_names = "IP:127.0.0.1,DNS:localhost";
    bool require_certificate = false;  // TLS clients must show a certificate of the CA
    bool persistence = false;
    std::vector<std::string> extra_lines;  // further configuration lines
};

class Broker {
public:
    // Keeps its files in `dir` (created if needed).
    explicit Broker(std::string dir, BrokerOptions options = {});
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Starts the broker and waits until its ports accept connections. The
    // first start picks free ports; later starts reuse them. 0 or 1.
    int start();
    // SIGTERM, as an orderly stop; waits for the exit.
    void stop();
    // SIGKILL.
    void kill();
    int restart();
    bool running();

    int port() const { return port_; }          // plain listener
    int tls_port() const { return tls_port_; }  // TLS listener, 0 without TLS
    const TlsPair &ca() const { return ca_; }
    const std::string &dir() const { return dir_; }
    // The broker's log (every run since construction; log_type all).
    std::string log() const;
    bool wait_for_log(const std::string &text, std::chrono::milliseconds timeout, int count = 1) const;

private:
    int write_files();
    int launch();

    std::string dir_;
    BrokerOptions options_;
    int port_ = 0;
    int tls_port_ = 0;
    TlsPair ca_;
    TlsPair server_;
    std::unique_ptr<Process> process_;
};

// A free TCP port on 127.0.0.1 (bound, read back, released).
int free_loopback_port();
// Waits until 127.0.0.1:port accepts a connection.
bool wait_for_port(int port, std::chrono::milliseconds timeout);

struct MqttMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    long long received_ms = 0;  // wall clock, ms since the epoch
    std::chrono::steady_clock::time_point arrived;  // the same moment, for comparing with test events
};

// Subscribes to a broker with QoS 2 (so each message arrives with the QoS it
// was published with) and records every message. It reconnects and
// subscribes again after a broker restart.
class MqttSubscriber {
public:
    MqttSubscriber();
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber &) = delete;
    MqttSubscriber &operator=(const MqttSubscriber &) = delete;

    // Connects to 127.0.0.1:port, subscribes to `topic` and waits for the
    // broker's acknowledgement. 0 or 1.
    int start(int port, const std::string &topic = "#", const std::string &user = "",
              const std::string &password = "");
    // As start(), with a session that outlives broker restarts: a fixed
    // `client_id` and no clean session, so that with the broker's persistence
    // on nothing published while it reconnects is missed.
    int start_persistent(int port, const std::string &client_id, const std::string &topic = "#");
    void stop();

    std::vector<MqttMessage> messages() const;
    std::vector<MqttMessage> messages(const std::string &topic) const;
    // Payloads on `topic`, in order of arrival.
    std::vector<std::string> payloads(const std::string &topic) const;
    void clear();

    // Waits until `condition` holds for the messages received so far.
    bool wait_for(const std::function<bool(const std::vector<MqttMessage> &)> &condition,
                  std::chrono::milliseconds timeout) const;
    bool wait_for_count(const std::string &topic, size_t count, std::chrono::milliseconds timeout) const;
    // Subscriptions acknowledged so far (one per connection).
    int subscriptions() const;
    bool wait_subscribed(int count, std::chrono::milliseconds timeout) const;

private:
    int connect(int port, const std::string &topic, const std::string &client_id, const std::string &user,
                const std::string &password);
    static void on_connect(struct mosquitto *client, void *self, int rc);
    static void on_subscribe(struct mosquitto *client, void *self, int mid, int count, const int *granted);
    static void on_message(struct mosquitto *client, void *self, const struct mosquitto_message *message);

    struct mosquitto *client_ = nullptr;
    std::string topic_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<MqttMessage> messages_;
    int subscriptions_ = 0;
};
