#include "signals.h"

#include <csignal>
#include <cstring>

int install_signal(int sig, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    return sigaction(sig, &action, nullptr) == 0 ? 0 : 1;
}
