#pragma once
// The supervisor's stop flag and exit status, and the pauses that a stop cuts
// short.
#include <atomic>
#include <cstdint>

// Set by request_shutdown; every procedure and loop gives up at its next check.
extern std::atomic<int> quit_flag;
// Exit status of the process, written by request_shutdown.
extern std::atomic<int> exit_code;

// Prepares the wake-up pipe that request_shutdown writes to. Call before the
// signal handler is installed. 0, or 1 (pauses then only end on a signal).
int init_stop_request();

// Sets quit_flag and exit_code and wakes a pause in progress.
// Async-signal-safe.
void request_shutdown(int code);

// Sleeps one of the board's fixed delays (`us` at full length; test builds may
// shorten it). Only a stop request ends it early (at once, also when the
// request came just before the pause began); any other caught signal is
// handled and the pause resumes for the time remaining.
void pause_us(uint64_t us);
