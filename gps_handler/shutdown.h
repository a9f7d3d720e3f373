#pragma once
// The stop flag, exit status and failure budget that the main thread and both
// workers share, and the pauses that a stop request cuts short.
#include <atomic>
#include <cstdint>

namespace gps {

// Printed in every "SENSOR%d" line of this daemon.
constexpr int sensor_number = 2;

// 0 while running, 1 once a stop was requested. Polled by every loop.
extern std::atomic<int> quit_flag;
// Status the process ends with; the latest request_shutdown wins.
extern std::atomic<int> exit_code;

// Creates the pipe that wakes pauses on a stop request. Called first thing in
// main, before any signal handler can run. 0, or 1 (pauses then run to their
// full length, which is still correct, only slower to stop).
int shutdown_init();

// Sets quit_flag and exit_code, cancels the periodic waits and wakes every
// pause. Async-signal-safe.
void request_shutdown(int code);

// The failure budget of one worker: `counter` starts at 0, is never reset,
// and the fourth counted failure stops the daemon with status 2.
void note_failure(unsigned &counter);

// Sleeps the board's fixed delay `us` (shortened in test builds, see
// delays.h), ending early when a stop is requested.
void pause_unless_stopping(uint64_t us);

// Waits up to `ms` milliseconds for a stop request; true when one is pending.
bool wait_for_stop(unsigned ms);

} // namespace gps
