#include "console.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <stdio_ext.h>

namespace {

// A console write with SIGPIPE held back. A console whose reader has gone
// (a log pipe that closed) makes every write fail with EPIPE and raise
// SIGPIPE at the writing thread: that would end a daemon with the default
// action, and status_handler would take it for a report from outside. The
// signal the write raised is taken back here; one sent from outside
// meanwhile is pending for the process, not the thread, and stays for the
// handler. The line itself is dropped.
class ConsoleWrite {
public:
    ConsoleWrite()
    {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        held_ = pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_) == 0;
    }
    ConsoleWrite(const ConsoleWrite &) = delete;
    ConsoleWrite &operator=(const ConsoleWrite &) = delete;

    // Call after the last write with the result of the flush.
    void finish(int flushed)
    {
        const int error = errno;
        if (flushed == 0 && std::ferror(stdout) == 0)
            return;
        // What did not get out is dropped, not written ahead of a later line.
        __fpurge(stdout);
        std::clearerr(stdout);
        if (held_ && error == EPIPE) {
            const struct timespec none = {0, 0};
            sigtimedwait(&pipe_only_, nullptr, &none);
        }
    }

    ~ConsoleWrite()
    {
        if (held_)
            pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    sigset_t pipe_only_;
    sigset_t previous_;
    bool held_ = false;
};

} // namespace

void con_printf(const char *fmt, ...)
{
    ConsoleWrite write;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    write.finish(std::fflush(stdout));
}

void con_line(const char *text)
{
    ConsoleWrite write;
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    write.finish(std::fflush(stdout));
}

int parse_unsigned(const char *text, int base, uint32_t &out)
{
    errno = 0;
    const unsigned char first = static_cast<unsigned char>(text[0]);
    if (first < '0' || first > '9') {
        con_line("QUORIN_ERROR : Invalid value");
        return 1;
    }
    char *end = nullptr;
    // An unsupported base leaves `end` unset: the tail check means nothing then.
    // strtoull so that the range is 32 bits whatever the width of long.
    unsigned long long value = std::strtoull(text, &end, base);
    if (errno == 0 && value > UINT32_MAX) {
        errno = ERANGE;
        value = UINT32_MAX;
    } else if (errno == ERANGE) {
        value = UINT32_MAX;
    }
    out = static_cast<uint32_t>(value);
    if (errno == EINVAL || end == nullptr) {
        con_line("QUORIN_ERROR : Unsupported value in given base");
        return 1;
    }
    if (*end != '\0') {
        con_line("QUORIN_ERROR : Invalid value");
        return 1;
    }
    if (errno == ERANGE) {
        con_line("QUORIN_ERROR : Out of range");
        return 1;
    }
    return 0;
}
