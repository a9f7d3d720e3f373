#include "proc_cpu.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

double stat_cpu_seconds(const std::string &stat_path)
{
    std::ifstream in(stat_path);
    std::string stat;
    std::getline(in, stat);
    // The command name may hold spaces and parentheses; the fields that
    // follow start after its last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 1));
    // state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt,
    // majflt, cmajflt; then utime and stime in clock ticks.
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system))
        return -1;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_seconds_of(pid_t pid)
{
    return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}
