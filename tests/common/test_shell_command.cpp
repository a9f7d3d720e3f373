// The shared shell runner's stop: a pending stop ends the command and
// everything it started, and no command starts once a stop is pending.
#include "fd.h"
#include "process.h"
#include "shell_command.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct StopPipe {
    int fds[2] = {-1, -1};
    StopPipe() { EXPECT_EQ(pipe(fds), 0); }
    ~StopPipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void request() const { EXPECT_EQ(write(fds[1], "x", 1), 1); }
};

// Whether `pid` still runs (a zombie waiting for its parent does not).
bool process_runs(long pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(ShellRunner, StopEndsTheCommandAndWhatItStarted)
{
    TestRoot root;
    const std::string pid_file = root.path() + "/sleeper";
    StopPipe stop;
    // The stop arrives while a background child of the shell sleeps.
    std::thread stopper([&] {
        eventually([&] { return !read_file(pid_file).empty(); }, 20s);
        stop.request();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_shell("sleep 60 & echo $! > \"$1\"; wait", pid_file.c_str(), stop.fds[0]), 1);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s) << "the runner waited for the command";
    const long sleeper = std::stol("0" + read_file(pid_file));
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(eventually([&] { return !process_runs(sleeper); }, 10s)) << "the shell's child outlived the stop";
}

TEST(ShellRunner, NothingStartsOnceAStopIsPending)
{
    TestRoot root;
    const std::string marker = root.path() + "/ran";
    StopPipe stop;
    stop.request();
    EXPECT_EQ(run_shell("touch \"$1\"", marker.c_str(), stop.fds[0]), 1);
    EXPECT_FALSE(file_exists(marker));
    // Without a stop the same command runs and succeeds.
    StopPipe idle;
    EXPECT_EQ(run_shell("touch \"$1\"", marker.c_str(), idle.fds[0]), 0);
    EXPECT_TRUE(file_exists(marker));
}

} // namespace
