#pragma once
// MQTT routines for the uploader: publishing a text, connecting with retries,
// and the two-flag handshake that lets one thread stop a connect loop running
// on another and wait until it has stopped.
#include <atomic>
#include <cstddef>
#include <mosquitto.h>

// Set by abort_connect, cleared by allow_connect: mqtt_connect_retry must give up.
extern std::atomic<bool> connect_abort;
// Cleared while mqtt_connect_retry runs, set again when it returns.
extern std::atomic<bool> connect_idle;

// Publishes `text` (its bytes without the terminator; an empty text gives a
// zero-length payload) on `topic` with `qos`, retain off. The id the client
// gives the message is stored in *mid when mid is not null, so that its
// completion can be told apart from that of any other message. 0 when the
// client accepted the message, 1 for any error it reports. Prints nothing.
int mqtt_publish_text(struct mosquitto *client, const char *topic, const char *text, int qos, int *mid = nullptr);
// The same for `length` bytes of any content (a compressed batch holds zeros).
int mqtt_publish_bytes(struct mosquitto *client, const char *topic, const char *data, size_t length, int qos,
                       int *mid = nullptr);

// Connects `client` to host:port with a keep-alive of `keepalive` seconds,
// retrying every 2 s (a fixed delay) until connected or until connect_abort is
// set. 0 when connected, 1 when stopped (also when a connect succeeded while a
// stop was being requested). Failures go to mqtt_report_failure.
int mqtt_connect_retry(struct mosquitto *client, const char *host, int port, int keepalive);

// Sets connect_abort and returns once no connect loop is running (at once if
// none runs). Never call it on the thread that is inside mqtt_connect_retry.
void abort_connect();

// Clears connect_abort. Called once at start-up, before any connect attempt.
void allow_connect();

// Keeps the client's last error-level log message (the TLS library's reason
// for a failed handshake, for one) to complete the next failure report.
void mqtt_keep_errors(struct mosquitto *client);

// Reports failure `rc` of a connect attempt or of a network loop with the
// line "QUORIN_ERROR : Cannot connect to MQTT broker : <reason>". Silent for
// the ordinary signs of an unreachable broker (no route, refused or lost TCP
// connection, failed name lookup), for a refused CONNACK (its reason is the
// broker's, reported where it arrives) and for the failure last reported: a
// failure that repeats at every attempt makes one line, not one per attempt.
void mqtt_report_failure(int rc);

// Forgets the failure last reported (the connection came up).
void mqtt_reset_failures();
