// Stand-in peer process (system manager, status or modem daemon) that only
// records the signals it receives: one line "<ms since start> <NAME>" per
// signal in the log file given as its argument. SIGTERM ends it.
#include "fd.h"
#include "signals.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int wake_pipe[2] = {-1, -1};

void on_signal(int sig)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

const struct {
    int sig;
    const char *name;
} recorded[] = {{SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGTSTP, "SIGTSTP"}, {SIGPIPE, "SIGPIPE"},
                {SIGTTOU, "SIGTTOU"}, {SIGTTIN, "SIGTTIN"}, {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},
                {SIGCONT, "SIGCONT"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"}};

const char *name_of(int sig)
{
    for (const auto &entry : recorded) {
        if (entry.sig == sig)
            return entry.name;
    }
    return "UNKNOWN";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <log-file>\n", argv[0]);
        return 1;
    }
    UniqueFd log(open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log.valid() || pipe2(wake_pipe, O_CLOEXEC) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    for (const auto &entry : recorded)
        install_signal(entry.sig, on_signal);
    const auto started = std::chrono::steady_clock::now();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        unsigned char sig = 0;
        const ssize_t n = read(wake_pipe[0], &sig, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            return 1;
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        char line[64];
        const int len = std::snprintf(line, sizeof line, "%lld %s\n", ms, name_of(sig));
        ssize_t ignored = write(log.get(), line, static_cast<size_t>(len));
        (void)ignored;
        if (sig == SIGTERM)
            return 0;
    }
}
