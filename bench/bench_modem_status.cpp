// CPU time per hour and peak resident memory of modem_handler and
// status_handler in their steady states: the supervisor with the link up
// (watching, with re-checks off and on) and the LED daemon in each pattern.
// Both run at full length on the GPIO board stand-in; the re-checks probe a
// stand-in ping, so the children's figure is the shell and the stand-in
// script, not a real ping.
#include "gpio_board.h"
#include "modem_model.h"
#include "process.h"
#include "test_root.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <time.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// CPU seconds of a process: its own (nanosecond clock) and that of the shell
// commands it has reaped (clock ticks, all the kernel keeps for them).
struct CpuTime {
    double self = 0;
    double children = 0;
};

CpuTime cpu_time(pid_t pid)
{
    CpuTime used;
    clockid_t clock;
    struct timespec now;
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &now) == 0)
        used.self = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return used;
    // After the command's closing parenthesis: field 3 (state) onwards;
    // cutime and cstime are fields 16 and 17.
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 17 && fields >> field; ++i) {
        if (i >= 16)
            ticks += std::atoll(field.c_str());
    }
    used.children = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return used;
}

long peak_rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Measures `pid` over `seconds` and prints one line.
void measure(const char *what, pid_t pid, int seconds)
{
    const CpuTime before = cpu_time(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const CpuTime after = cpu_time(pid);
    const double per_hour = 3600.0 / seconds;
    std::printf("%-44s cpu %8.3f s/h  children %7.2f s/h  peak RSS %6ld KiB  [%d s]\n", what,
                (after.self - before.self) * per_hour, (after.children - before.children) * per_hour,
                peak_rss_kib(pid), seconds);
    std::fflush(stdout);
}

void modem_figures(int window)
{
    TestRoot root;
    gpio_board_layout(root.path(), {0, 1, 19});
    for (const char *tool : {"ifup", "ifconfig", "ping"})
        root.install_tool(tool);
    root.set_tool_output("ifconfig", "3g-GSM    Link encap:Point-to-Point Protocol\n");
    GpioBoard board(root.path());
    ModemModel modem(board);
    Process daemon;
    // This process stands in for the system manager: the daemon signals only
    // its parent. The link-up signal is not this process's concern.
    std::signal(SIGTSTP, SIG_IGN);
    if (board.start() != 0 || modem.start(true) != 0) {
        std::printf("modem_handler: stand-ins did not start\n");
        return;
    }
    ProcessOptions options;
    options.env["QUORIN_ROOT"] = root.path();
    options.path_prefix = {root.bin()};
    // The first probe that answers brings the link up.
    if (daemon.start(built_program("modem_handler"), {std::to_string(getpid())}, options) != 0 ||
        !eventually([&] { return !root.tool_calls("ping").empty(); }, 120s)) {
        std::printf("modem_handler: the link did not come up\n");
        return;
    }
    measure("modem_handler, link up, re-checks off", daemon.pid(), window);
    daemon.signal(SIGUSR1);
    measure("modem_handler, link up, re-checks every 2 s", daemon.pid(), window);
    daemon.signal(SIGTERM);
    daemon.wait_exit(30s);
    modem.stop();
    board.stop();
}

void status_figures(int window)
{
    TestRoot root;
    gpio_board_layout(root.path(), {2, 3});
    GpioBoard board(root.path());
    Process daemon;
    ProcessOptions options;
    options.env["QUORIN_ROOT"] = root.path();
    if (board.start() != 0 || daemon.start(built_program("status_handler"), {}, options) != 0) {
        std::printf("status_handler: did not start\n");
        return;
    }
    std::this_thread::sleep_for(2s);
    measure("status_handler, slow blink", daemon.pid(), window);
    const struct {
        int sig;
        const char *what;
    } patterns[] = {{SIGPIPE, "status_handler, fast blink"},
                    {SIGUSR2, "status_handler, flash"},
                    {SIGTSTP, "status_handler, double flash"}};
    for (const auto &p : patterns) {
        daemon.signal(p.sig);
        std::this_thread::sleep_for(2500ms);  // the cycle in progress runs out
        measure(p.what, daemon.pid(), window);
    }
    daemon.signal(SIGTERM);
    daemon.wait_exit(30s);
    board.stop();
}

} // namespace

int main(int argc, char **argv)
{
    // Window per steady state in seconds; longer windows resolve smaller figures.
    const int window = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
    status_figures(window);
    modem_figures(window);
    return 0;
}
