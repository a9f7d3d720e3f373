#include "daemon_scan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

const char *const gateway_programs[6] = {"status_handler", "modem_handler", "post_handler",
                                         "ble_handler",    "gps_handler",   "gateway-manager"};

namespace {

constexpr const char *manager_name = "gateway-manager";

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// NUL-separated words of /proc/<pid>/cmdline or environ.
std::vector<std::string> split_nul(const std::string &text)
{
    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// The program this process runs, when it is one of the gateway's. The manager
// is a script: run through its shebang its command name is its own, run as
// "sh gateway-manager" it is the shell's, so its arguments are looked at too.
std::string gateway_program(const std::string &dir)
{
    std::string comm = slurp(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    for (int i = 0; i < 5; ++i)
        if (comm == gateway_programs[i])
            return comm;
    const std::vector<std::string> args = split_nul(slurp(dir + "/cmdline"));
    for (size_t i = 0; i < args.size() && i < 3; ++i)
        if (base_name(args[i]) == manager_name)
            return manager_name;
    return "";
}

std::string root_of(const std::string &dir)
{
    for (const std::string &entry : split_nul(slurp(dir + "/environ")))
        if (entry.compare(0, 12, "QUORIN_ROOT=") == 0)
            return entry.substr(12);
    return "";
}

// State letter and start time (clock ticks after boot) from /proc/<pid>/stat;
// the command name in it may hold spaces and parentheses, so parsing starts
// after its last ')'.
bool read_stat(const std::string &dir, char &state, long &parent, unsigned long long &start_ticks)
{
    const std::string stat = slurp(dir + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return false;
    const char *p = stat.c_str() + close + 2;
    state = *p;
    parent = std::strtol(p + 1, nullptr, 10);
    // Field 3 is the state, 4 the parent; the start time is field 22.
    for (int field = 3; field < 22 && *p != '\0'; ++field) {
        p = std::strchr(p, ' ');
        if (p == nullptr)
            return false;
        ++p;
    }
    start_ticks = std::strtoull(p, nullptr, 10);
    return true;
}

long uptime_of(const std::string &proc_dir, unsigned long long start_ticks)
{
    const double boot_seconds = std::strtod(slurp(proc_dir + "/uptime").c_str(), nullptr);
    const long ticks = sysconf(_SC_CLK_TCK);
    if (boot_seconds <= 0 || ticks <= 0)
        return -1;
    const double up = boot_seconds - static_cast<double>(start_ticks) / static_cast<double>(ticks);
    return up < 0 ? 0 : static_cast<long>(up);
}

int program_rank(const std::string &name)
{
    for (int i = 0; i < 6; ++i)
        if (name == gateway_programs[i])
            return i;
    return 6;
}

} // namespace

std::vector<RunningProcess> scan_gateway_processes(const std::string &proc_dir, const std::string &root)
{
    std::vector<RunningProcess> found;
    DIR *dir = opendir(proc_dir.c_str());
    if (dir == nullptr)
        return found;
    const pid_t self = getpid();
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self)
            continue;
        const std::string path = proc_dir + "/" + entry->d_name;
        const std::string name = gateway_program(path);
        if (name.empty() || root_of(path) != root)
            continue;
        char state = '?';
        long parent = 0;
        unsigned long long start_ticks = 0;
        if (!read_stat(path, state, parent, start_ticks) || state == 'Z' || state == 'X')
            continue;
        // The shell forks copies of itself for a moment (command substitution,
        // before starting a daemon): those are not a second manager.
        if (name == manager_name && gateway_program(proc_dir + "/" + std::to_string(parent)) == manager_name)
            continue;
        found.push_back({name, static_cast<pid_t>(pid), uptime_of(proc_dir, start_ticks)});
    }
    closedir(dir);
    std::sort(found.begin(), found.end(), [](const RunningProcess &a, const RunningProcess &b) {
        const int ra = program_rank(a.name), rb = program_rank(b.name);
        return ra != rb ? ra < rb : a.pid < b.pid;
    });
    return found;
}
