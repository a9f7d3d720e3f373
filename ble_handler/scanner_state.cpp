#include "scanner_state.h"

#include "timing.h"

#include <fcntl.h>
#include <unistd.h>

ScannerConfig scanner_config;

std::atomic<bool> quit_flag{false};
std::atomic<int32_t> exit_code{0};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<int32_t>::is_always_lock_free, "set from a signal handler");

namespace {
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");
} // namespace

void request_shutdown(int32_t code)
{
    quit_flag.store(true);
    exit_code.store(code);
    cancel_waits();
    // A signal lands on any one thread; the scan thread may be blocked on the
    // controller's socket, so it also waits on this pipe.
    const int fd = wake_write.load();
    if (fd >= 0) {
        const char byte = 1;
        const ssize_t written = write(fd, &byte, 1);
        (void)written;  // a full pipe is already readable
    }
}

int open_shutdown_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    wake_read.store(fds[0]);
    wake_write.store(fds[1]);
    return 0;
}

int shutdown_fd() { return wake_read.load(); }
