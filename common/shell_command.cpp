#include "shell_command.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

// How often a wait that can be stopped looks at its child; the stop itself
// wakes it at once.
constexpr int child_check_ms = 100;
constexpr int term_grace_checks = 20;

int exit_status(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1; }

// Reaps `child`; 1 once it is gone (status in `status`), 0 while it runs.
int reaped(pid_t child, int &status)
{
    while (true) {
        const pid_t got = waitpid(child, &status, WNOHANG);
        if (got == child)
            return 1;
        if (got == 0)
            return 0;
        if (errno != EINTR) {
            status = -1;
            return 1;
        }
    }
}

// Ends the command's whole group (the shell and whatever it started) and
// reaps the shell.
void end_group(pid_t child)
{
    int status = 0;
    kill(-child, SIGTERM);
    for (int i = 0; i < term_grace_checks; ++i) {
        if (reaped(child, status) != 0)
            return;
        poll(nullptr, 0, child_check_ms);
    }
    kill(-child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

bool stop_pending(int fd)
{
    if (fd < 0)
        return false;
    struct pollfd wait = {fd, POLLIN, 0};
    return poll(&wait, 1, 0) > 0 && (wait.revents & POLLIN) != 0;
}

int run_shell(const char *command, const char *argument, int stop_fd)
{
    if (stop_pending(stop_fd))
        return 1;
    // argv[3] names the script ("$0") so that the argument lands in "$1".
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command),
                    const_cast<char *>("sh"), const_cast<char *>(argument), nullptr};
    if (argument == nullptr)
        argv[3] = nullptr;

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return 1;
    // The child starts with every signal at its default action and an empty
    // mask, whatever the calling thread blocks; a group of its own lets a
    // stop end the command and anything it started.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (stop_fd >= 0)
        flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attributes, flags);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, "/bin/sh", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return 1;

    int status = 0;
    if (stop_fd < 0) {
        // Our own signals interrupt the wait; the command still runs to its end.
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR)
                return 1;
        }
        return exit_status(status);
    }
    while (reaped(child, status) == 0) {
        struct pollfd wait = {stop_fd, POLLIN, 0};
        if (poll(&wait, 1, child_check_ms) > 0 && (wait.revents & POLLIN) != 0) {
            end_group(child);
            return 1;
        }
    }
    return status == -1 ? 1 : exit_status(status);
}
