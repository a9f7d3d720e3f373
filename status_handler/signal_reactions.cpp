#include "signal_reactions.h"

#include "console.h"
#include "signals.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>

std::atomic<uint32_t> half_period{slow_half_period_us};
std::atomic<uint8_t> led_mode{0};
std::atomic<uint8_t> quit_flag{0};
std::atomic<uint8_t> reset_requested{0};

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<uint8_t>::is_always_lock_free,
              "written from a signal handler");

namespace {

// One note per signal; a pipe write this small is atomic.
struct Receipt {
    int32_t sig;
    int32_t spare;
    int64_t seconds;  // wall-clock time of receipt
};

int receipts[2] = {-1, -1};

void on_signal(int sig)
{
    const int saved = errno;
    switch (sig) {
    case SIGUSR1:
        half_period = slow_half_period_us;
        led_mode = 0;
        break;
    case SIGUSR2:
        led_mode = 1;
        break;
    case SIGPIPE:
        half_period = fast_half_period_us;
        led_mode = 0;
        break;
    case SIGTSTP:
        led_mode = 2;
        break;
    case SIGTTOU:
        reset_requested = 1;
        break;
    default:
        quit_flag = 1;
        break;
    }
    struct timespec now = {0, 0};
    clock_gettime(CLOCK_REALTIME, &now);
    const Receipt note = {sig, 0, static_cast<int64_t>(now.tv_sec)};
    // A full pipe loses a message, never a reaction: the state is already set.
    ssize_t ignored = write(receipts[1], &note, sizeof note);
    (void)ignored;
    errno = saved;
}

void print_message(const Receipt &note)
{
    const time_t at = static_cast<time_t>(note.seconds);
    struct tm local;
    char when[40] = "";
    if (localtime_r(&at, &local) != nullptr)
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S.000", &local);
    switch (note.sig) {
    case SIGPIPE:
        con_printf("BLE Failure at %s\n\r", when);
        break;
    case SIGTSTP:
        con_printf("Update Firmware at %s\n\r", when);
        break;
    case SIGTTOU:
        con_printf("User triggered Reset at %s\n\r", when);
        break;
    case SIGTERM:
    case SIGINT:
        con_printf("Recieved SIGINT/SIGTERM \n\r");
        break;
    default:
        break;
    }
}

} // namespace

int install_signal_reactions()
{
    int rc = pipe2(receipts, O_CLOEXEC | O_NONBLOCK) == 0 ? 0 : 1;
    for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGTTOU, SIGPIPE, SIGTSTP})
        rc |= install_signal(sig, on_signal);
    return rc;
}

bool wait_for_signal(uint64_t us)
{
    struct timespec span;
    span.tv_sec = static_cast<time_t>(us / 1000000);
    span.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    struct pollfd wake = {receipts[0], POLLIN, 0};
    const int ready = ppoll(&wake, 1, &span, nullptr);
    return ready != 0;
}

void report_signals()
{
    Receipt note;
    while (read(receipts[0], &note, sizeof note) == static_cast<ssize_t>(sizeof note))
        print_message(note);
}
