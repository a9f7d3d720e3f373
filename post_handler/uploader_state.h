#pragma once
// Process-wide state of the uploader: the stop flag and exit status that both
// threads poll, the stop signals, and the one way to ask for a shutdown.
#include <atomic>

// A stop has been requested; every loop and wait of the daemon ends at its
// next check.
extern std::atomic<bool> quit_flag;
// Set by request_shutdown only. The connection thread winds down on it rather
// than on quit_flag, so that the lines of a stop signal, printed on the main
// thread, come before the thread's last line.
extern std::atomic<bool> shutdown_requested;
// Status the process exits with after its shutdown sequence.
extern std::atomic<int> exit_code;

// Installs on_stop_signal for SIGTERM, SIGINT and SIGUSR1 (no restart, empty
// mask). 0, or 1 when one of them could not be installed.
int install_stop_signals();

// The stop signals' handler. Async-signal-safe: it sets quit_flag at once and
// records the signal; handle_stop_signal does the rest on the main thread.
void on_stop_signal(int sig);

// When a stop signal has arrived and has not been handled yet: prints
// "Received signal %d" and "Exiting Program", then request_shutdown(0).
void handle_stop_signal();

// Sets quit_flag, prints the line of codes 3 and 4, has the broker
// connection closed, cancels the periodic waits, stops the connect loop
// (waiting until it has stopped) and records `code` in exit_code. Safe on
// either thread, but not inside mqtt_connect_retry; never in a signal handler.
void request_shutdown(int code);
