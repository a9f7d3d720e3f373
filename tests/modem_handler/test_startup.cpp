// modem_handler's command line and start-up: usage texts, refused process
// identifiers, GPIO failures, and the configured reachability hosts.
#include "modem_rig.h"

#include <csignal>

namespace {

std::string usage_text(const std::string &program)
{
    return "Quorin GSM Modem Handler\n\r========================\n\rVerison 1.2\n\rUsage:\n\r" + program +
           " <system manager pid>\n\r";
}

struct CommandLine {
    const char *label;
    std::vector<std::string> args;
    std::string first_lines;  // what comes before the usage text
};

void PrintTo(const CommandLine &c, std::ostream *os) { *os << c.label; }

class ModemCommandLine : public ::testing::TestWithParam<CommandLine> {};

TEST_P(ModemCommandLine, PrintsUsageAndEndsWithStatusOne)
{
    TestRoot root;
    Process daemon;
    ProcessOptions options;
    options.env["QUORIN_ROOT"] = root.path();
    const std::string program = built_program("modem_handler");
    ASSERT_EQ(daemon.start(program, GetParam().args, options), 0);
    EXPECT_EQ(daemon.wait_exit(30s), 1);
    EXPECT_EQ(daemon.output(), GetParam().first_lines + usage_text(program));
}

const char invalid_pid[] = "QUORIN_ERROR : Invalid PID Number\n";

INSTANTIATE_TEST_SUITE_P(
    Args, ModemCommandLine,
    ::testing::Values(
        CommandLine{"none", {}, "QUORIN_ERROR : Insufficient number of arguments\n\r"},
        CommandLine{"letters", {"abc"}, std::string("QUORIN_ERROR : Invalid value\n") + invalid_pid},
        CommandLine{"negative", {"-5"}, std::string("QUORIN_ERROR : Invalid value\n") + invalid_pid},
        CommandLine{"bad_octal", {"08"}, std::string("QUORIN_ERROR : Invalid value\n") + invalid_pid},
        CommandLine{"too_large", {"4294967296"}, std::string("QUORIN_ERROR : Out of range\n") + invalid_pid},
        // 0 would signal our own process group, values past the pid range every process.
        CommandLine{"zero", {"0"}, invalid_pid},
        CommandLine{"past_pid_range", {"4294967295"}, invalid_pid},
        CommandLine{"past_pid_range_hex", {"0x80000000"}, invalid_pid}),
    [](const ::testing::TestParamInfo<CommandLine> &info) { return std::string(info.param.label); });

// Start-up failures of the GPIO lines end the daemon with status 1 after the
// GPIO layer's own line.
struct LineFault {
    const char *label;
    void (*arrange)(TestRoot &root);
    const char *message;
    const char *power_key_after;  // the power key's level at exit, when it was reached
};

void PrintTo(const LineFault &f, std::ostream *os) { *os << f.label; }

class ModemLineFaults : public ::testing::TestWithParam<LineFault> {};

TEST_P(ModemLineFaults, EndStartWithStatusOne)
{
    TestRoot root;
    GetParam().arrange(root);
    Process daemon;
    ProcessOptions options;
    options.env["QUORIN_ROOT"] = root.path();
    ASSERT_EQ(daemon.start(built_program("modem_handler"), {"1234"}, options), 0);
    EXPECT_EQ(daemon.wait_exit(30s), 1);
    EXPECT_EQ(daemon.output(), std::string("Starting Modem Handler\n\r") + GetParam().message);
    if (GetParam().power_key_after != nullptr) {
        EXPECT_EQ(read_file(root.at("/sys/class/gpio/gpio1/value")), GetParam().power_key_after);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ModemLineFaults,
    ::testing::Values(
        LineFault{"no_sysfs",
                  [](TestRoot &root) { std::remove(root.at("/sys/class/gpio/export").c_str()); },
                  "QUORIN_ERROR : Failed to open export for writing\n\r", nullptr},
        // Nothing plays the kernel here, so the export creates no line.
        LineFault{"lines_not_exported",
                  [](TestRoot &root) { gpio_board_layout(root.path(), {}); },
                  "QUORIN_ERROR : Failed to open gpio direction file for GPIO 1\n\r", nullptr},
        LineFault{"status_input_missing",
                  [](TestRoot &root) { gpio_board_layout(root.path(), {0, 1}); },
                  "QUORIN_ERROR : Failed to open gpio direction file for GPIO 19\n\r", nullptr},
        LineFault{"reset_line_broken",
                  [](TestRoot &root) {
                      gpio_board_layout(root.path(), {0, 1, 19});
                      write_file(root.at("/sys/class/gpio/gpio1/value"), "1");
                      GpioBoard(root.path()).break_line(0, true);
                  },
                  "QUORIN_ERROR : Failed to open gpio value for writing for GPIO 0\n\r", "0"}),
    [](const ::testing::TestParamInfo<LineFault> &info) { return std::string(info.param.label); });

TEST(ModemStartup, PreparesTheLinesThenPressesThePowerKey)
{
    ModemRig rig(100);
    rig.start(false);
    ASSERT_TRUE(rig.wait_pulses(1, 20s));
    rig.daemon().signal(SIGTERM);
    EXPECT_EQ(rig.daemon().wait_exit(20s), 0);
    const auto writes = rig.board().writes();
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "direction"}, {0, "direction"}, {19, "direction"}, {1, "value"}, {0, "value"}, {1, "value"}, {1, "value"}};
    ASSERT_GE(writes.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(writes[i].pin, expected[i].first) << i;
        EXPECT_EQ(writes[i].file, expected[i].second) << i;
    }
    // The board samples a file after the write's notification: the key's idle
    // 0 (write 3) is overwritten by the press within microseconds, so its
    // level is checked where nothing follows it (LineFaults, reset_line_broken).
    const char *texts[] = {"out", "out", "in", nullptr, "1", "1", "0"};
    for (size_t i = 0; i < expected.size(); ++i) {
        if (texts[i] != nullptr) {
            EXPECT_EQ(writes[i].text, texts[i]) << i;
        }
    }
    EXPECT_EQ(rig.daemon().output(), "Starting Modem Handler\n\r");
}

TEST(ModemStartup, ConfiguredHostsReplaceTheBuiltInOnes)
{
    ModemRig rig(20);
    rig.root().write_config("sorviklite_config", "config device\n"
                                                 "\tlist reachability_host '10.0.0.1'\n"
                                                 "\tlist reachability_host '10.0.0.1; reboot'\n"
                                                 "\tlist reachability_host 'gw.fleet.internal'\n");
    rig.root().set_tool_status("ping", 1);
    rig.start(true);
    ASSERT_TRUE(rig.wait_calls("ping", 2, 60s));
    EXPECT_EQ(rig.daemon().output(), "Starting Modem Handler\n\r"
                                     "QUORIN_ERROR : Invalid reachability_host entry 2 ignored\n\r"
                                     "reachability_host\t\t= 10.0.0.1\n\r"
                                     "reachability_host\t\t= gw.fleet.internal\n\r");
    const auto pings = rig.calls("ping");
    EXPECT_EQ(pings[0].call, "ping 10.0.0.1 -c 2 -W 10");
    EXPECT_EQ(pings[1].call, "ping gw.fleet.internal -c 2 -W 10");
}

} // namespace
