#pragma once
// The application-level liveness message, published every LHI_RATE seconds
// while the broker connection is up.
#include <string>

// {"Tag":"Ping","Application":"Hardware.SorvikV1","SourceID":"<client id>"}
std::string ping_packet(const char *client_id);

// Publishes one ping and waits for its completion. 0 when it completed; 1
// when the connection is down or was lost, the client refused it, or a stop
// came first.
int send_ping();
