#include "signal_handler.h"

#include "signals.h"
#include "stop_request.h"

#include <csignal>
#include <initializer_list>

std::atomic<uint8_t> recheck_enabled{0};

static_assert(std::atomic<uint8_t>::is_always_lock_free, "written from a signal handler");

namespace {

void on_signal(int sig)
{
    switch (sig) {
    case SIGUSR1:
        recheck_enabled = 1;
        break;
    case SIGUSR2:
        recheck_enabled = 0;
        break;
    default:
        request_shutdown(0);
        break;
    }
}

} // namespace

int install_supervisor_signals()
{
    int rc = init_stop_request();
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2})
        rc |= install_signal(sig, on_signal);
    return rc;
}
