#include "stop_request.h"

#include "delays.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

std::atomic<int> quit_flag{0};
std::atomic<int> exit_code{0};

static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is written from a signal handler");

namespace {

// Written once by request_shutdown and never drained: from then on every
// pause sees it readable and returns at once.
int stop_pipe[2] = {-1, -1};

} // namespace

int init_stop_request()
{
    return pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) == 0 ? 0 : 1;
}

void request_shutdown(int code)
{
    const int saved = errno;
    exit_code = code;
    quit_flag = 1;
    if (stop_pipe[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(stop_pipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

namespace {

uint64_t monotonic_us()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

} // namespace

void pause_us(uint64_t us)
{
    // The uploader's SIGUSR1 and SIGUSR2 land exactly while the modem is
    // power-cycled: a key press cut short is ignored by a running modem, a
    // settle wait cut short reads a modem that still boots. So another
    // signal is handled and the pause goes on for the time remaining; only a
    // stop request ends it early.
    const uint64_t until = monotonic_us() + fixed_delay_us(us);
    for (uint64_t now = monotonic_us(); quit_flag == 0 && now < until; now = monotonic_us()) {
        const uint64_t left = until - now;
        struct timespec span;
        span.tv_sec = static_cast<time_t>(left / 1000000);
        span.tv_nsec = static_cast<long>((left % 1000000) * 1000);
        // A negative descriptor is ignored by ppoll, so without the pipe this
        // is still a sleep that the stop flag ends at its next check.
        struct pollfd wake = {stop_pipe[0], POLLIN, 0};
        if (ppoll(&wake, 1, &span, nullptr) > 0)
            return;
    }
}
