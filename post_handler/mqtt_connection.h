#pragma once
// The broker connection: the thread that creates the client (credentials,
// TLS, last will), connects with retries and runs the network loop, its
// notification handlers (birth packet, peers, mqtt_status), and the tracked
// publish that the main thread uses.
#include "publish_ack.h"

#include <atomic>
#include <pthread.h>
#include <string>

// Set while the broker has accepted the connection; uploads and pings run
// only then.
extern std::atomic<bool> mqtt_connected;

// Topic of the birth, last-will and ping packets.
constexpr const char *log_topic = "/Logs/Info";

// Starts mqtt_connection_thread. 0, or 1 when the thread cannot be created.
int start_connection_thread();
// Waits for the connection thread to end (no-op if it never started).
void join_connection_thread();

// Thread entry: one client per pass until a stop.
void *mqtt_connection_thread(void *);

// Has the current client send its DISCONNECT (a stop was requested). Does
// nothing on the connection thread itself, whose loop sees the stop anyway.
void disconnect_for_stop();

// Publishes `payload` (its bytes, whatever they are) on `topic` with the
// configured QoS through the current client. The message's delivery ticket
// (publish_ack.h), or 0 when there is no client or it refused the message.
Ticket publish_tracked(const char *topic, const std::string &payload);

// The same without a ticket, for a message whose delivery nobody awaits.
// 0 when the client accepted it, 1 when not.
int publish_untracked(const char *topic, const char *text);

// Birth and last-will packets with `when` as LogDateTime.
std::string birth_packet(const char *when);
std::string last_will_packet(const char *when);
