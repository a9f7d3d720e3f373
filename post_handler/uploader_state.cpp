#include "uploader_state.h"

#include "mqtt_connection.h"
#include "publish_ack.h"

#include "console.h"
#include "mqtt.h"
#include "signals.h"
#include "timing.h"

#include <csignal>

std::atomic<bool> quit_flag{false};
std::atomic<bool> shutdown_requested{false};
std::atomic<int> exit_code{0};
static_assert(std::atomic<bool>::is_always_lock_free, "quit_flag is set from a signal handler");

namespace {

// Number of the first stop signal received; 0 while none has come.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "stop_signal is set from a signal handler");
std::atomic<bool> stop_signal_handled{false};

} // namespace

void on_stop_signal(int sig)
{
    quit_flag.store(true);
    cancel_waits();
    int none = 0;
    stop_signal.compare_exchange_strong(none, sig);
}

int install_stop_signals()
{
    int failed = 0;
    for (int sig : {SIGTERM, SIGINT, SIGUSR1})
        failed |= install_signal(sig, on_stop_signal);
    return failed;
}

void handle_stop_signal()
{
    const int sig = stop_signal.load();
    if (sig == 0 || stop_signal_handled.exchange(true))
        return;
    con_printf("Received signal %d\n\r", sig);
    con_printf("Exiting Program\n\r");
    request_shutdown(0);
}

void request_shutdown(int code)
{
    quit_flag.store(true);
    shutdown_requested.store(true);
    if (code == 3)
        con_printf("QUORIN_ERROR : Closing Program fue to sensor Failure\n\r");
    else if (code == 4)
        con_printf("QUORIN_ERROR : Closing Program due to Configuration Failure\n\r");
    disconnect_for_stop();
    cancel_waits();
    abort_connect();
    exit_code.store(code);
    ack_wake();
}
