#include "mqtt.h"

#include "console.h"
#include "delays.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

std::atomic<bool> connect_abort{false};
std::atomic<bool> connect_idle{true};
static_assert(std::atomic<bool>::is_always_lock_free, "the connect flags are polled across threads");

namespace {

constexpr uint64_t kRetryPauseUs = 2000000;
// The pause is sliced so that a stop is seen within one slice rather than
// after the whole pause.
constexpr auto kPauseSlice = std::chrono::milliseconds(50);

std::mutex kept_mutex;
char kept_error[256];
// The failure last reported; MOSQ_ERR_SUCCESS when none since a connection.
std::atomic<int> last_reported{MOSQ_ERR_SUCCESS};

void keep_error(struct mosquitto *, void *, int level, const char *text)
{
    if (level != MOSQ_LOG_ERR || text == nullptr)
        return;
    std::lock_guard<std::mutex> lock(kept_mutex);
    std::snprintf(kept_error, sizeof kept_error, "%s", text);
}

void pause_unless_aborted()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(fixed_delay_us(kRetryPauseUs));
    while (!connect_abort.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(kPauseSlice);
}

} // namespace

int mqtt_publish_text(struct mosquitto *client, const char *topic, const char *text, int qos, int *mid)
{
    return mqtt_publish_bytes(client, topic, text, std::strlen(text), qos, mid);
}

int mqtt_publish_bytes(struct mosquitto *client, const char *topic, const char *data, size_t length, int qos, int *mid)
{
    if (length > static_cast<size_t>(INT32_MAX))
        return 1;
    const int rc = mosquitto_publish(client, mid, topic, static_cast<int>(length), data, qos, false);
    return rc == MOSQ_ERR_SUCCESS ? 0 : 1;
}

void mqtt_keep_errors(struct mosquitto *client)
{
    mosquitto_log_callback_set(client, keep_error);
}

void mqtt_report_failure(int rc)
{
    // A vehicle outside coverage is the normal case, not worth a line.
    const bool unreachable = rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_EAI || rc == MOSQ_ERR_NO_CONN ||
                             rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_LOOKUP;
    char detail[256] = "";
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        std::snprintf(detail, sizeof detail, "%s", kept_error);
        kept_error[0] = '\0';
    }
    if (unreachable || rc == MOSQ_ERR_CONN_REFUSED || rc == MOSQ_ERR_SUCCESS || last_reported.exchange(rc) == rc)
        return;
    if (detail[0] != '\0')
        con_printf("QUORIN_ERROR : Cannot connect to MQTT broker : %s (%s)\n\r", mosquitto_strerror(rc), detail);
    else
        con_printf("QUORIN_ERROR : Cannot connect to MQTT broker : %s\n\r", mosquitto_strerror(rc));
}

void mqtt_reset_failures() { last_reported.store(MOSQ_ERR_SUCCESS); }

int mqtt_connect_retry(struct mosquitto *client, const char *host, int port, int keepalive)
{
    connect_idle.store(false);
    while (!connect_abort.load()) {
        const int rc = mosquitto_connect(client, host, port, keepalive);
        if (rc == MOSQ_ERR_SUCCESS)
            break;
        mqtt_report_failure(rc);
        pause_unless_aborted();
    }
    connect_idle.store(true);
    return connect_abort.load() ? 1 : 0;
}

void abort_connect()
{
    connect_abort.store(true);
    while (!connect_idle.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void allow_connect() { connect_abort.store(false); }
