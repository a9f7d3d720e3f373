#pragma once
// What the uploader tells the rest of the system about the broker connection:
// signals to the status and modem daemons, and the `mqtt_status` option.
#include <cstdint>

// Sends `sig` to `pid` with kill(2). Identifiers that do not name a single
// process (0, or above the largest pid_t) are skipped: kill(2) would take
// them for a process group. The outcome is not reported.
void signal_peer(uint32_t pid, int sig);

// Sends `sig` to status_pid, then to modem_pid.
void signal_both_peers(int sig);

// Writes `value` to sorviklite_config.@mqtt[0].mqtt_status. 0, or 1 after
// "QUORIN_ERROR : Cannot Set Value of MQTT Status".
int set_mqtt_status(const char *value);
