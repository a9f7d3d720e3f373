// How the demo ends (scripts/demo_cleanup.sh, sourced by scripts/demo.sh),
// driven with stand-ins for what the demo starts: the broker, the board and
// a manager, each in a session of its own as the demo starts them, and a
// process of the simulated system that ignores SIGTERM.
#include "process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

using namespace std::chrono_literals;

namespace {

bool running(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

TEST(DemoStop, EveryWayOfEndingTheDemoStopsEverythingItStarted)
{
    // SIGHUP is what closing the demo's terminal sends.
    const struct {
        int sig;
        int status;
    } cases[] = {{SIGHUP, 129}, {SIGINT, 130}, {SIGTERM, 130}};
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        TestRoot root;
        const std::string logs = root.path() + "/logs";
        make_dirs(logs);
        const std::string script =
            "set -eu\n"
            "root=" + root.path() + "\n"
            "logs=" + logs + "\n"
            ". " + source_dir() + "/scripts/demo_cleanup.sh\n"
            "stop_on_signals\n"
            "setsid sleep 300 & broker=$!\n"
            "QUORIN_ROOT=$root setsid sleep 300 & board=$!\n"
            "QUORIN_ROOT=$root setsid sh -c 'trap \"exit 0\" TERM; sleep 300 & wait' & manager=$!\n"
            "QUORIN_ROOT=$root setsid sh -c 'trap \"\" TERM; sleep 300' &\n"
            "echo \"$broker $board $manager $!\" >\"$root/pids\"\n"
            "echo ready\n"
            "while :; do sleep 1; done\n";
        Process demo;
        ProcessOptions options;
        options.emulated = false;
        ASSERT_EQ(demo.start("/bin/sh", {"-c", script}, options), 0);
        ASSERT_TRUE(demo.wait_for_output("ready", 10s)) << demo.errors();
        // The sleep loop runs the trap between two one-second sleeps.
        ASSERT_EQ(demo.signal(c.sig), 0);
        EXPECT_EQ(demo.wait_exit(30s), c.status) << demo.output() << demo.errors();
        std::istringstream pids(read_file(root.path() + "/pids"));
        pid_t pid = 0;
        int checked = 0;
        while (pids >> pid) {
            ++checked;
            EXPECT_TRUE(eventually([&] { return !running(pid); }, 5s)) << "pid " << pid << " is still running";
        }
        EXPECT_EQ(checked, 4);
        // With the terminal gone its last words go to the log.
        const std::string words = c.sig == SIGHUP ? read_file(logs + "/demo.log") : demo.output();
        EXPECT_NE(words.find("== logs kept in " + logs), std::string::npos) << words;
    }
}

}  // namespace
