#pragma once
// The scan thread: owns the controller, runs one scan cycle every SR_S1
// seconds (device set-up, size check, listening window or compaction,
// pruning, interval wait) and recovers from failures by restarting the
// adapter, giving up after three restarts. After every restart, and after
// the socket fails, the device is closed and set up again in the next cycle.
#include <cstdint>

// Scan interval and window sent to the controller, in its unit of 0.625 ms,
// from milliseconds: (ms * 8) / 5 in 32 bits, of which the low 16 are sent.
uint16_t controller_units(uint32_t milliseconds);

// Thread entry. Ends when quit_flag is seen (after closing the device and
// the databases) or when it gives up (request_shutdown with 3).
void *scan_thread(void *);
