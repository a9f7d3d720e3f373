#pragma once
// The application-level liveness message, published every LHI_RATE seconds
// while the broker connection is up.
#include <string>

// {"Tag":"Ping","Application":"Hardware.SorvikV1","SourceID":"<client id>"}
std::string ping_packet(const char *client_id);

// Hands one ping to the client without waiting for its completion: a ping
// that waited would hold the main loop, and with it the next period's ping,
// behind the batches queued before it on a slow link. 0 when the client
// accepted it; 1 when the connection is down or the client refused it.
int send_ping();
