#include "shutdown.h"

#include "delays.h"
#include "timing.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <ctime>
#include <unistd.h>

namespace gps {

std::atomic<int> quit_flag{0};
std::atomic<int> exit_code{0};
static_assert(std::atomic<int>::is_always_lock_free, "written from the signal handler");

namespace {

// Read end polled by pauses, write end written once per stop request. It is
// never drained: a stop is final, so every later pause must end at once too.
int wake_pipe[2] = {-1, -1};

bool poll_wake(const struct timespec *timeout)
{
    if (quit_flag.load() != 0)
        return true;
    if (wake_pipe[0] < 0) {
        nanosleep(timeout, nullptr);
        return quit_flag.load() != 0;
    }
    struct pollfd pfd = {wake_pipe[0], POLLIN, 0};
    ppoll(&pfd, 1, timeout, nullptr);
    return quit_flag.load() != 0;
}

} // namespace

int shutdown_init()
{
    return pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0 ? 0 : 1;
}

void request_shutdown(int code)
{
    const int saved_errno = errno;
    exit_code.store(code);
    quit_flag.store(1);
    cancel_waits();
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(wake_pipe[1], &byte, 1);
        (void)ignored;
    }
    errno = saved_errno;
}

void note_failure(unsigned &counter)
{
    if (counter < 3)
        ++counter;
    else
        request_shutdown(2);
}

void pause_unless_stopping(uint64_t us)
{
    const uint64_t scaled = fixed_delay_us(us);
    struct timespec span;
    span.tv_sec = static_cast<time_t>(scaled / 1000000);
    span.tv_nsec = static_cast<long>((scaled % 1000000) * 1000);
    poll_wake(&span);
}

bool wait_for_stop(unsigned ms)
{
    struct timespec span;
    span.tv_sec = static_cast<time_t>(ms / 1000);
    span.tv_nsec = static_cast<long>((ms % 1000) * 1000000L);
    return poll_wake(&span);
}

} // namespace gps
