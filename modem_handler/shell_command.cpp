#include "shell_command.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

int run_shell(const char *command, const char *argument)
{
    // argv[3] names the script ("$0") so that the argument lands in "$1".
    char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command),
                    const_cast<char *>("sh"), const_cast<char *>(argument), nullptr};
    if (argument == nullptr)
        argv[3] = nullptr;
    pid_t child = -1;
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0)
        return 1;
    int status = 0;
    // Our own signals interrupt the wait; the command still runs to its end.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
