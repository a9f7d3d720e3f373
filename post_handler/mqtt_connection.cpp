#include "mqtt_connection.h"

#include "command_line.h"
#include "device_ip.h"
#include "json_text.h"
#include "peers.h"
#include "publish_ack.h"
#include "uploader_config.h"
#include "uploader_state.h"

#include "console.h"
#include "delays.h"
#include "mqtt.h"
#include "thread.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

std::atomic<bool> mqtt_connected{false};

namespace {

struct ClientDestroyer {
    void operator()(struct mosquitto *client) const { mosquitto_destroy(client); }
};
using ClientHandle = std::unique_ptr<struct mosquitto, ClientDestroyer>;

// Pause before a lost connection is tried again, and before a client that
// failed beyond repair (a TLS handshake, a protocol error) is replaced.
constexpr uint64_t kReconnectPauseUs = 2000000;
constexpr auto kPauseSlice = std::chrono::milliseconds(50);
// How long a stop waits for the DISCONNECT to leave; a stalled link must not
// hold the shutdown.
constexpr auto kDisconnectLimit = std::chrono::seconds(2);

pthread_t connection_thread;
bool connection_thread_started = false;
thread_local bool on_connection_thread = false;

// The client whose network loop runs. The main thread publishes through it
// and the connection thread destroys it, so both hold this lock for it.
std::mutex client_mutex;
struct mosquitto *mqtt_client = nullptr;

// Connection thread only: the refusal last reported, so that one that
// repeats at every attempt makes one line.
int reported_refusal = 0;

// Sleeps `us` (a fixed delay) in slices. true when a stop cut it short.
bool pause_unless_stopped(uint64_t us)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(fixed_delay_us(us));
    while (!shutdown_requested.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kPauseSlice);
    return shutdown_requested.load();
}

// Errors after which the library's own loop gives a client up.
bool ends_client(int rc)
{
    switch (rc) {
    case MOSQ_ERR_NOMEM:
    case MOSQ_ERR_PROTOCOL:
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_NOT_FOUND:
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_AUTH:
    case MOSQ_ERR_ACL_DENIED:
    case MOSQ_ERR_UNKNOWN:
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_PROXY:
        return true;
    default:
        return false;
    }
}

void on_connect(struct mosquitto *client, void *, int rc)
{
    // A refused connection (bad credentials, not authorised) is no
    // connection: nothing is announced and the loop tries again.
    if (rc != 0) {
        if (rc != reported_refusal)
            con_printf("QUORIN_ERROR : MQTT Broker : %s\n\r", mosquitto_connack_string(rc));
        reported_refusal = rc;
        return;
    }
    reported_refusal = 0;
    mqtt_reset_failures();
    mqtt_connected.store(true);
    const std::string birth = birth_packet(local_time_text(std::time(nullptr)).c_str());
    int mid = 0;
    if (mqtt_publish_text(client, log_topic, birth.c_str(), static_cast<int>(uploader_config.qos), &mid) != 0) {
        request_shutdown(0);
        return;
    }
    ack_untracked(mid);
    ack_wake();
    signal_peer(status_pid, SIGUSR2);
    set_mqtt_status("1");
    signal_peer(modem_pid, SIGUSR2);
}

// The end of a connection, however it came: the library's notification, or
// a client given up without one (a stop whose DISCONNECT could not leave in
// time, a client replaced). Only a connection that came up goes down: a
// refused attempt or a failed handshake has told nobody anything, and the
// second call for the same end does nothing.
void connection_ended()
{
    // The library sends a QoS 1 message again, whole, on the client's next
    // connection. QoS 0 messages not yet written are dropped, and a QoS 2
    // message may only get its release sent again, which a clean session
    // answers even for a message the broker dropped with the old session.
    ack_link_lost(uploader_config.qos == 1);
    if (!mqtt_connected.exchange(false))
        return;
    signal_both_peers(SIGUSR1);
    set_mqtt_status("0");
}

void on_disconnect(struct mosquitto *, void *, int) { connection_ended(); }

void on_publish(struct mosquitto *, void *, int mid) { ack_completed(mid); }

// An encrypted key would otherwise make the TLS library ask on the terminal.
int no_key_password(char *, int, int, void *) { return 0; }

int configure_tls(struct mosquitto *client)
{
    const UploaderConfig &c = uploader_config;
    const char *certfile = c.mqtt_certfile[0] != '\0' ? c.mqtt_certfile : nullptr;
    const char *keyfile = c.mqtt_keyfile[0] != '\0' ? c.mqtt_keyfile : nullptr;
    if (mosquitto_tls_set(client, c.mqtt_cafile, nullptr, certfile, keyfile, no_key_password) != MOSQ_ERR_SUCCESS)
        return 1;
    // Peer verification and the host name check are what make the link
    // worth encrypting; neither is ever switched off.
    if (mosquitto_tls_opts_set(client, 1, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
        return 1;
    return mosquitto_tls_insecure_set(client, false) == MOSQ_ERR_SUCCESS ? 0 : 1;
}

int keepalive_seconds()
{
    // The protocol carries the keep-alive in 16 bits.
    const uint64_t seconds = 10ull * uploader_config.LHI_RATE;
    return static_cast<int>(seconds > 65535 ? 65535 : seconds);
}

void request_disconnect(struct mosquitto *client)
{
    std::lock_guard<std::mutex> lock(client_mutex);
    mosquitto_disconnect(client);
}

// The library's blocking loop with its reconnects, written out so that a
// stop is seen between any two steps: a disconnect from another thread can be
// undone by a reconnect running at that moment.
void run_network_loop(struct mosquitto *client)
{
    bool stopping = false;
    std::chrono::steady_clock::time_point give_up;
    for (;;) {
        if (shutdown_requested.load() && !stopping) {
            stopping = true;
            give_up = std::chrono::steady_clock::now() + kDisconnectLimit;
            request_disconnect(client);
        }
        const int rc = mosquitto_loop(client, -1, 1);
        if (stopping) {
            if (rc != MOSQ_ERR_SUCCESS || std::chrono::steady_clock::now() >= give_up)
                return;
            continue;
        }
        if (rc == MOSQ_ERR_SUCCESS)
            continue;
        mqtt_report_failure(rc);
        if (ends_client(rc) || pause_unless_stopped(kReconnectPauseUs))
            return;
        const int again = mosquitto_reconnect(client);
        if (again != MOSQ_ERR_SUCCESS)
            mqtt_report_failure(again);
    }
}

// One client from creation to destruction. 0 to go on with a new client, 1
// when the thread must end (the client could not be set up).
int run_one_client()
{
    const UploaderConfig &c = uploader_config;
    const std::string created = local_time_text(std::time(nullptr));
    ClientHandle client(mosquitto_new(c.client_id, true, nullptr));
    if (!client) {
        con_printf("QUORIN_ERROR : Cannot Create MQTT Client\n\r");
        request_shutdown(1);
        return 1;
    }
    // The main thread publishes while this thread runs the network loop.
    mosquitto_threaded_set(client.get(), true);
    mqtt_keep_errors(client.get());
    if (c.username[0] != '\0')
        mosquitto_username_pw_set(client.get(), c.username, c.password);
    if (c.mqtt_tls == 1 && configure_tls(client.get()) != 0) {
        con_printf("QUORIN_ERROR : Cannot Set MQTT TLS Options\n\r");
        request_shutdown(1);
        return 1;
    }
    const std::string will = last_will_packet(created.c_str());
    if (mosquitto_will_set(client.get(), log_topic, static_cast<int>(will.size()), will.data(),
                           static_cast<int>(c.qos), false) != MOSQ_ERR_SUCCESS) {
        con_printf("QUORIN_ERROR : Cannot Create Last Will Message\n\r");
        request_shutdown(1);
        return 1;
    }
    mosquitto_connect_callback_set(client.get(), on_connect);
    mosquitto_disconnect_callback_set(client.get(), on_disconnect);
    mosquitto_publish_callback_set(client.get(), on_publish);
    if (mqtt_connect_retry(client.get(), c.server_addr, static_cast<int>(c.server_port), keepalive_seconds()) != 0) {
        connection_ended();
        ack_client_ended();
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(client_mutex);
        mqtt_client = client.get();
    }
    run_network_loop(client.get());
    {
        std::lock_guard<std::mutex> lock(client_mutex);
        mqtt_client = nullptr;
    }
    connection_ended();
    // Whatever this client still held goes with it.
    ack_client_ended();
    if (!shutdown_requested.load())
        pause_unless_stopped(kReconnectPauseUs);
    return 0;
}

std::string identity_packet(const char *tag, const char *when)
{
    const UploaderConfig &c = uploader_config;
    std::string packet = "{";
    json_append_member(packet, "Tag", tag);
    packet += ',';
    json_append_member(packet, "LogDateTime", when);
    packet += ',';
    json_append_member(packet, "Application", "Hardware.SorvikV1");
    packet += ',';
    json_append_member(packet, "SourceID", c.client_id);
    packet += ",\"Message\":{";
    json_append_member(packet, "IP", device_ip);
    packet += ',';
    json_append_member(packet, "FW", c.firmware_version);
    packet += ',';
    json_append_member(packet, "HW", c.hardware_version);
    packet += "}}";
    return packet;
}

} // namespace

std::string birth_packet(const char *when) { return identity_packet("BirthPacket", when); }

std::string last_will_packet(const char *when) { return identity_packet("LastWillPacket", when); }

void *mqtt_connection_thread(void *)
{
    on_connection_thread = true;
    while (!shutdown_requested.load()) {
        if (run_one_client() != 0)
            break;
    }
    con_printf("SENSOR : Quiting MQTT Intialization Thread\n\r");
    return nullptr;
}

int start_connection_thread()
{
    if (start_worker_thread(&connection_thread, mqtt_connection_thread, nullptr) != 0)
        return 1;
    connection_thread_started = true;
    return 0;
}

void join_connection_thread()
{
    if (!connection_thread_started)
        return;
    pthread_join(connection_thread, nullptr);
    connection_thread_started = false;
}

void disconnect_for_stop()
{
    if (on_connection_thread)
        return;
    std::lock_guard<std::mutex> lock(client_mutex);
    if (mqtt_client != nullptr)
        mosquitto_disconnect(mqtt_client);
}

namespace {

struct Publication {
    const char *topic;
    const std::string &payload;
};

int publish_through_client(void *context, int *mid)
{
    const auto &message = *static_cast<const Publication *>(context);
    return mqtt_publish_bytes(mqtt_client, message.topic, message.payload.data(), message.payload.size(),
                              static_cast<int>(uploader_config.qos), mid);
}

} // namespace

Ticket publish_tracked(const char *topic, const std::string &payload)
{
    std::lock_guard<std::mutex> lock(client_mutex);
    if (mqtt_client == nullptr)
        return 0;
    Publication message{topic, payload};
    return ack_publish(publish_through_client, &message);
}

int publish_untracked(const char *topic, const char *text)
{
    std::lock_guard<std::mutex> lock(client_mutex);
    int mid = 0;
    if (mqtt_client == nullptr ||
        mqtt_publish_text(mqtt_client, topic, text, static_cast<int>(uploader_config.qos), &mid) != 0)
        return 1;
    ack_untracked(mid);
    return 0;
}
