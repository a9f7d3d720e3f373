#include "broker.h"

#include "test_root.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto kToolTimeout = std::chrono::seconds(60);

int run_tool(const std::string &program, const std::vector<std::string> &args)
{
    Process tool;
    ProcessOptions options;
    options.emulated = false;  // host tools, also in the emulated run
    if (tool.start(program, args, options) != 0)
        return 1;
    return tool.wait_exit(kToolTimeout) == 0 ? 0 : 1;
}

long long wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

int free_loopback_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    struct sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

bool wait_for_port(int port, std::chrono::milliseconds timeout)
{
    return eventually(
        [port] {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in sa;
            std::memset(&sa, 0, sizeof sa);
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<uint16_t>(port));
            const bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
            close(fd);
            return ok;
        },
        timeout);
}

int make_test_ca(const std::string &dir, const std::string &name, TlsPair &ca)
{
    ca.cert = dir + "/" + name + ".crt";
    ca.key = dir + "/" + name + ".key";
    return run_tool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-keyout", ca.key, "-out", ca.cert, "-subj", "/CN=" + name, "-days", "2", "-addext",
                                "basicConstraints=critical,CA:TRUE", "-addext",
                                "keyUsage=critical,keyCertSign,cRLSign"});
}

int make_test_certificate(const std::string &dir, const std::string &name, const TlsPair &ca,
                          const std::string &alt_names, TlsPair &out)
{
    out.cert = dir + "/" + name + ".crt";
    out.key = dir + "/" + name + ".key";
    const std::string request = dir + "/" + name + ".csr";
    const std::string extensions = dir + "/" + name + ".ext";
    std::string text = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n";
    text += alt_names.empty() ? "extendedKeyUsage=clientAuth\n"
                              : "extendedKeyUsage=serverAuth\nsubjectAltName=" + alt_names + "\n";
    if (!write_file(extensions, text))
        return 1;
    if (run_tool("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                             out.key, "-out", request, "-subj", "/CN=" + name}) != 0)
        return 1;
    return run_tool("openssl", {"x509", "-req", "-in", request, "-CA", ca.cert, "-CAkey", ca.key,
                                "-CAcreateserial", "-out", out.cert, "-days", "2", "-extfile", extensions});
}

Broker::Broker(std::string dir, BrokerOptions options) : dir_(std::move(dir)), options_(std::move(options))
{
    make_dirs(dir_);
}

Broker::~Broker() { stop(); }

int Broker::write_files()
{
    std::string conf;
    // Run as root, the broker would drop to its own user, who cannot read a
    // test's private directory.
    if (geteuid() == 0)
        conf += "user root\n";
    conf += "per_listener_settings false\n";
    conf += std::string("allow_anonymous ") + (options_.allow_anonymous ? "true" : "false") + "\n";
    conf += std::string("persistence ") + (options_.persistence ? "true" : "false") + "\n";
    conf += "persistence_location " + dir_ + "/\n";
    // A log file, not stdout: the broker buffers its standard output.
    conf += "log_dest file " + dir_ + "/broker.log\nlog_type all\nconnection_messages true\n";
    if (!options_.users.empty()) {
        const std::string passwords = dir_ + "/passwords";
        write_file(passwords, "");
        for (const auto &user : options_.users) {
            if (run_tool("mosquitto_passwd", {"-b", passwords, user.first, user.second}) != 0)
                return 1;
        }
        conf += "password_file " + passwords + "\n";
    }
    for (const auto &line : options_.extra_lines)
        conf += line + "\n";
    conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
    if (options_.tls) {
        if (ca_.cert.empty() && (make_test_ca(dir_, "broker-ca", ca_) != 0 ||
                                 make_test_certificate(dir_, "broker", ca_, options_.tls_alt_names, server_) != 0))
            return 1;
        conf += "listener " + std::to_string(tls_port_) + " 127.0.0.1\n";
        conf += "cafile " + ca_.cert + "\ncertfile " + server_.cert + "\nkeyfile " + server_.key + "\n";
        if (options_.require_certificate)
            conf += "require_certificate true\n";
    }
    return write_file(dir_ + "/mosquitto.conf", conf) ? 0 : 1;
}

int Broker::launch()
{
    process_ = std::make_unique<Process>();
    ProcessOptions options;
    options.emulated = false;  // the broker is a host program, also in the emulated run
    if (process_->start("/usr/sbin/mosquitto", {"-c", dir_ + "/mosquitto.conf"}, options) != 0)
        return 1;
    const auto timeout = std::chrono::seconds(20);
    const bool up = wait_for_port(port_, timeout) && (tls_port_ == 0 || wait_for_port(tls_port_, timeout));
    return up && process_->running() ? 0 : 1;
}

int Broker::start()
{
    if (process_ && process_->running())
        return 0;
    const bool first = port_ == 0;
    // Another test may take a free port before the broker binds it: pick again.
    for (int attempt = 0; attempt < (first ? 5 : 1); ++attempt) {
        if (first) {
            port_ = free_loopback_port();
            tls_port_ = options_.tls ? free_loopback_port() : 0;
        }
        if (write_files() != 0)
            return 1;
        if (launch() == 0)
            return 0;
        stop();
    }
    return 1;
}

void Broker::stop()
{
    if (!process_)
        return;
    if (process_->running()) {
        process_->signal(SIGTERM);
        if (process_->wait_exit(std::chrono::seconds(10)) < 0) {
            process_->signal(SIGKILL);
            process_->wait_exit(std::chrono::seconds(10));
        }
    }
    process_.reset();
}

void Broker::kill()
{
    if (process_ && process_->running()) {
        process_->signal(SIGKILL);
        process_->wait_exit(std::chrono::seconds(10));
    }
    stop();
}

int Broker::restart()
{
    stop();
    return start();
}

bool Broker::running() { return process_ && process_->running(); }

std::string Broker::log() const
{
    return read_file(dir_ + "/broker.log");
}

bool Broker::wait_for_log(const std::string &text, std::chrono::milliseconds timeout, int count) const
{
    return eventually([&] { return count_occurrences(log(), text) >= count; }, timeout);
}

MqttSubscriber::MqttSubscriber() = default;

MqttSubscriber::~MqttSubscriber() { stop(); }

void MqttSubscriber::on_connect(struct mosquitto *client, void *self, int rc)
{
    if (rc == 0)
        mosquitto_subscribe(client, nullptr, static_cast<MqttSubscriber *>(self)->topic_.c_str(), 2);
}

void MqttSubscriber::on_subscribe(struct mosquitto *, void *self, int, int, const int *)
{
    auto *me = static_cast<MqttSubscriber *>(self);
    std::lock_guard<std::mutex> lock(me->mutex_);
    ++me->subscriptions_;
    me->changed_.notify_all();
}

void MqttSubscriber::on_message(struct mosquitto *, void *self, const struct mosquitto_message *message)
{
    auto *me = static_cast<MqttSubscriber *>(self);
    MqttMessage copy;
    copy.topic = message->topic != nullptr ? message->topic : "";
    if (message->payload != nullptr && message->payloadlen > 0)
        copy.payload.assign(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen));
    copy.qos = message->qos;
    copy.retain = message->retain;
    copy.received_ms = wall_ms();
    copy.arrived = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(me->mutex_);
    me->messages_.push_back(std::move(copy));
    me->changed_.notify_all();
}

int MqttSubscriber::start(int port, const std::string &topic, const std::string &user, const std::string &password)
{
    return connect(port, topic, "", user, password);
}

int MqttSubscriber::start_persistent(int port, const std::string &client_id, const std::string &topic)
{
    return connect(port, topic, client_id, "", "");
}

int MqttSubscriber::connect(int port, const std::string &topic, const std::string &client_id, const std::string &user,
                            const std::string &password)
{
    stop();
    mosquitto_lib_init();
    topic_ = topic;
    const bool clean = client_id.empty();
    client_ = mosquitto_new(clean ? nullptr : client_id.c_str(), clean, this);
    if (client_ == nullptr)
        return 1;
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    if (!user.empty())
        mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
    mosquitto_connect_callback_set(client_, on_connect);
    mosquitto_subscribe_callback_set(client_, on_subscribe);
    mosquitto_message_callback_set(client_, on_message);
    if (mosquitto_connect(client_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS)
        return 1;
    return wait_subscribed(1, std::chrono::seconds(20)) ? 0 : 1;
}

void MqttSubscriber::stop()
{
    if (client_ == nullptr)
        return;
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
    client_ = nullptr;
}

std::vector<MqttMessage> MqttSubscriber::messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<MqttMessage> MqttSubscriber::messages(const std::string &topic) const
{
    std::vector<MqttMessage> on_topic;
    for (const auto &message : messages()) {
        if (message.topic == topic)
            on_topic.push_back(message);
    }
    return on_topic;
}

std::vector<std::string> MqttSubscriber::payloads(const std::string &topic) const
{
    std::vector<std::string> texts;
    for (const auto &message : messages(topic))
        texts.push_back(message.payload);
    return texts;
}

void MqttSubscriber::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

bool MqttSubscriber::wait_for(const std::function<bool(const std::vector<MqttMessage> &)> &condition,
                              std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return condition(messages_); });
}

bool MqttSubscriber::wait_for_count(const std::string &topic, size_t count, std::chrono::milliseconds timeout) const
{
    return wait_for(
        [&](const std::vector<MqttMessage> &all) {
            size_t n = 0;
            for (const auto &message : all)
                n += message.topic == topic ? 1 : 0;
            return n >= count;
        },
        timeout);
}

int MqttSubscriber::subscriptions() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return subscriptions_;
}

bool MqttSubscriber::wait_subscribed(int count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return subscriptions_ >= count; });
}
