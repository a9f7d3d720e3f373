#pragma once
// Which processes of the gateway run: the five daemons, found by their
// command name, and the system manager, found by its script name.
#include <string>
#include <sys/types.h>
#include <vector>

struct RunningProcess {
    std::string name;   // "post_handler", ..., "gateway-manager"
    pid_t pid = 0;
    long uptime_s = -1; // seconds since it started; -1 when unknown
};

// The daemons in start order, then the manager.
extern const char *const gateway_programs[6];

// Scans `proc_dir` (normally "/proc") for the gateway's processes that run
// under the same QUORIN_ROOT as `root` (empty on the board), so that several
// simulated systems on one machine are told apart. Ended processes that were
// not reaped yet (zombies) do not count. Sorted by program, then pid.
std::vector<RunningProcess> scan_gateway_processes(const std::string &proc_dir, const std::string &root);
