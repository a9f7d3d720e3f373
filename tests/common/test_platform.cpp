// What the daemons take for granted from the platform they are built for:
// 64-bit time and file offsets even on the 32-bit board, the board's byte
// order and signal numbers, and (under emulation) that a program can run the
// host's shell and start another target program behind the launcher.
#include "fd.h"
#include "shell_command.h"
#include "process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static_assert(sizeof(time_t) == 8, "time_t must reach past 2038 (_TIME_BITS=64)");
static_assert(sizeof(off_t) == 8, "file offsets must be 64-bit (_FILE_OFFSET_BITS=64)");

#if defined(__mips__)
static_assert(sizeof(void *) == 4, "the board is 32-bit");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the board is little-endian");
static_assert(_MIPS_SIM == _ABIO32, "the board runs the o32 ABI");
// Where the daemons' signals differ from x86: code must name them.
static_assert(SIGUSR1 == 16 && SIGUSR2 == 17, "MIPS numbers its user signals 16 and 17");
#endif

namespace {

using std::chrono::seconds;

constexpr time_t kYear2100 = 4102444800;  // 2100-01-01 00:00:00 UTC

TEST(Platform, TimePast2038RoundTrips)
{
    struct tm parts = {};
    ASSERT_NE(gmtime_r(&kYear2100, &parts), nullptr);
    EXPECT_EQ(parts.tm_year, 200);
    EXPECT_EQ(parts.tm_mon, 0);
    EXPECT_EQ(parts.tm_mday, 1);
    EXPECT_EQ(timegm(&parts), kYear2100);

    struct timespec now = {};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &now), 0);
    EXPECT_GT(now.tv_sec, 1700000000);
}

TEST(Platform, FileTimesAndSizesPastThe32BitLimits)
{
    TestRoot root;
    const std::string path = root.at("/tmp/large");
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());

    // Sparse: occupies no disk space, but needs 64-bit offsets end to end.
    const off_t beyond_4g = (off_t{5} << 30) + 3;
    ASSERT_EQ(pwrite(fd.get(), "x", 1, beyond_4g), 1);
    char back = 0;
    ASSERT_EQ(pread(fd.get(), &back, 1, beyond_4g), 1);
    EXPECT_EQ(back, 'x');

    const struct timespec times[2] = {{kYear2100, 0}, {kYear2100, 0}};
    ASSERT_EQ(futimens(fd.get(), times), 0);
    struct stat st = {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_size, beyond_4g + 1);
    EXPECT_EQ(st.st_mtime, kYear2100);
}

// The daemons run their shell commands through /bin/sh (run_shell, and
// popen for output); under emulation that is a target program starting the
// host's shell.
TEST(Platform, ShellCommandsRunAndReportTheirStatus)
{
    EXPECT_EQ(run_shell("exit 0"), 0);
    EXPECT_EQ(run_shell("exit 3"), 1);

    FILE *pipe = popen("echo from-the-shell", "r");
    ASSERT_NE(pipe, nullptr);
    char line[64] = {};
    EXPECT_NE(fgets(line, sizeof line, pipe), nullptr);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_STREQ(line, "from-the-shell\n");
}

// Run only as the child of the test below: waits for one of the user signals
// and exits with 1 for SIGUSR1, 2 for SIGUSR2.
TEST(PlatformChild, DISABLED_WaitForUserSignal)
{
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR1);
    sigaddset(&wanted, SIGUSR2);
    sigprocmask(SIG_BLOCK, &wanted, nullptr);
    std::printf("waiting for a signal\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&wanted, &sig);
    _exit(sig == SIGUSR1 ? 1 : sig == SIGUSR2 ? 2 : 3);
}

std::string own_program()
{
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

struct SignalCase {
    const char *name;
    int sig;
    int exit_code;
};

class PlatformSignal : public testing::TestWithParam<SignalCase> {};

// System tests start each daemon behind the launcher and signal it by name:
// both ends must agree on which signal arrived.
TEST_P(PlatformSignal, ReachesAProgramStartedBehindTheLauncher)
{
    const SignalCase &c = GetParam();
    const std::string program = own_program();
    ASSERT_FALSE(program.empty());
    Process child;
    ASSERT_EQ(child.start(program, {"--gtest_also_run_disabled_tests",
                                    "--gtest_filter=PlatformChild.DISABLED_WaitForUserSignal"}),
              0);
    // A child that cannot start at all ends at once: no need to sit out the timeout.
    eventually([&] { return child.count_output("waiting for a signal") > 0 || !child.running(); }, seconds(60));
    ASSERT_EQ(child.count_output("waiting for a signal"), 1) << "exit " << child.wait_exit(seconds(1)) << ": "
                                                             << child.errors();
    ASSERT_EQ(child.signal(c.sig), 0);
    EXPECT_EQ(child.wait_exit(seconds(60)), c.exit_code) << child.output() << child.errors();
}

INSTANTIATE_TEST_SUITE_P(UserSignals, PlatformSignal,
                         testing::Values(SignalCase{"SIGUSR1", SIGUSR1, 1}, SignalCase{"SIGUSR2", SIGUSR2, 2}),
                         [](const testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.name); });

} // namespace
