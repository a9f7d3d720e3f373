// modem_handler bringing the link up and watching it, on the board and modem
// stand-ins with the board's fixed delays shortened to a fifth (the modem's
// own timings alike).
#include "modem_rig.h"

#include <atomic>
#include <csignal>
#include <thread>

namespace {

// A clean start powers the modem on, then power-cycles it before bringing up
// the interface, whether it was off or on to begin with.
class ModemCleanStart : public ModemLink, public ::testing::WithParamInterface<bool> {};

// The presses, pauses and calls of a clean start: power on, then a power
// cycle (status read 0 at the third poll), then the interface and one probe.
void expect_clean_start(ModemRig &rig, bool on_at_start)
{
    const auto ms = [&](int64_t full_length) { return rig.scaled(full_length); };
    const auto pulses = rig.pulses();
    EXPECT_EQ(rig.pulse_kinds(), "SLS");
    ASSERT_EQ(pulses.size(), 3u);
    EXPECT_TRUE(spaced(pulses[0].end_ms - pulses[0].start_ms, ms(180), 60));
    EXPECT_TRUE(spaced(pulses[1].start_ms - pulses[0].end_ms, ms(7000)));
    EXPECT_TRUE(spaced(pulses[1].end_ms - pulses[1].start_ms, ms(1000), 60));
    // 1 s pause, status read 0 at the third poll, 2 s pause.
    EXPECT_TRUE(spaced(pulses[2].start_ms - pulses[1].end_ms, ms(5000)));
    EXPECT_TRUE(spaced(pulses[2].end_ms - pulses[2].start_ms, ms(180), 60));

    const auto calls = rig.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].call, "ifup GSM");
    EXPECT_EQ(calls[1].call, "ifconfig ");
    EXPECT_EQ(calls[2].call, "ping 8.8.8.8 -c 2 -W 10");
    EXPECT_TRUE(spaced(calls[0].at_ms - pulses[2].end_ms, ms(7000)));

    std::vector<int> levels;
    for (const auto &change : rig.model().status_changes())
        levels.push_back(change.second);
    const std::vector<int> expected = on_at_start ? std::vector<int>{1, 0, 1} : std::vector<int>{0, 1, 0, 1};
    EXPECT_EQ(levels, expected);
    EXPECT_EQ(rig.board().writes(0).size(), 1u) << "the reset line only gets its idle level";
}

TEST_P(ModemCleanStart, PowerCyclesThenSignalsTheManagerOnce)
{
    const bool on_at_start = GetParam();
    // The manager's pid in hexadecimal: the argument takes any base.
    rig.start(on_at_start, ModemFault::none, true);
    ASSERT_TRUE(eventually([&] { return !rig.signals_received().empty(); }, pass_timeout));
    let_watch_run(3);
    EXPECT_EQ(rig.signals_received(), std::vector<std::string>{"SIGTSTP"});
    EXPECT_EQ(rig.calls().size(), 3u);
    expect_clean_start(rig, on_at_start);
}

INSTANTIATE_TEST_SUITE_P(Modem, ModemCleanStart, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "WasOn" : "WasOff");
                         });

TEST_F(ModemLink, Sigusr1SwitchesRechecksOnAndAFailedRecheckRecovers)
{
    rig.start(true);
    ASSERT_TRUE(eventually([&] { return rig.signals_received().size() == 1; }, pass_timeout));
    ASSERT_EQ(rig.count_calls("ping"), 1u);

    rig.daemon().signal(SIGUSR1);
    ASSERT_TRUE(rig.wait_calls("ping", 4, 30s)) << "re-checks every 2 s while switched on";
    EXPECT_EQ(rig.pulse_kinds(), "SLS") << "successful re-checks leave the modem alone";

    rig.daemon().signal(SIGUSR2);
    let_watch_run(2);  // a re-check already under way may still finish
    const size_t after_off = rig.count_calls("ping");
    let_watch_run(5);
    EXPECT_EQ(rig.count_calls("ping"), after_off) << "SIGUSR2 switches the re-checks off";

    rig.root().set_tool_status("ping", 1);
    rig.daemon().signal(SIGUSR1);
    ASSERT_TRUE(rig.wait_calls("ifup", 2, pass_timeout)) << "a failed re-check starts a recovery";
    EXPECT_EQ(rig.pulse_kinds().substr(0, 5), "SLSLS");
    rig.root().set_tool_status("ping", 0);
    ASSERT_TRUE(eventually([&] { return rig.signals_received().size() == 2; }, pass_timeout));
    EXPECT_EQ(rig.signals_received(), (std::vector<std::string>{"SIGTSTP", "SIGTSTP"}));
    // The switch outlives the recovery: the new link is re-checked too.
    const size_t pings = rig.count_calls("ping");
    EXPECT_TRUE(rig.wait_calls("ping", pings + 2, 30s));
}

// The uploader's SIGUSR1 and SIGUSR2 can land while the modem is being
// power-cycled; a key press or a settle wait cut short by them is ignored by
// the modem or reads the status of a modem still booting.
TEST_F(ModemLink, StraySignalsShortenNoPressOrWait)
{
    rig.start(true);
    // Its handlers are in place before it prints.
    ASSERT_TRUE(rig.daemon().wait_for_output("Starting Modem Handler", 20s));
    std::atomic<bool> linked{false};
    std::thread stray([&] {
        for (int i = 0; !linked; ++i) {
            rig.daemon().signal(i % 2 == 0 ? SIGUSR1 : SIGUSR2);
            std::this_thread::sleep_for(7ms);
        }
    });
    const bool up = eventually([&] { return !rig.signals_received().empty(); }, pass_timeout);
    linked = true;
    stray.join();
    rig.daemon().signal(SIGUSR2);
    ASSERT_TRUE(up) << rig.pulse_kinds();
    expect_clean_start(rig, true);
    rig.daemon().signal(SIGTERM);
    EXPECT_EQ(rig.daemon().wait_exit(20s), 0);
}

// A manager that died leaves its pid to be reused; SIGTSTP would stop
// whichever process has it now.
TEST_F(ModemLink, LinkUpSignalGoesOnlyToTheParent)
{
    rig.start(true, ModemFault::none, false, false);
    const std::string skipped = "QUORIN_ERROR : Process " + std::to_string(rig.manager_pid()) +
                                " is not the system manager that started this one; link-up signal not sent\n\r";
    ASSERT_TRUE(rig.daemon().wait_for_output(skipped, pass_timeout)) << rig.daemon().output();
    ASSERT_TRUE(rig.wait_calls("ping", 1, 10s));
    let_watch_run(2);
    EXPECT_TRUE(rig.signals_received().empty());
    EXPECT_TRUE(rig.daemon().running()) << "the link is up and watched all the same";
    EXPECT_EQ(rig.daemon().count_output(skipped), 1);
}

// A console pipe whose reader has gone must neither end the supervisor nor
// keep it from its work and its orderly stop.
TEST_F(ModemLink, ClosedConsoleKeepsTheLinkAndTheStop)
{
    rig.close_console();
    rig.start(true);
    ASSERT_TRUE(eventually([&] { return !rig.signals_received().empty(); }, pass_timeout))
        << "exit status " << rig.daemon().wait_exit(0ms);
    rig.daemon().signal(SIGTERM);
    EXPECT_EQ(rig.daemon().wait_exit(20s), 0);
}

TEST_F(ModemLink, Sigusr2BeforeAnySigusr1ChangesNothing)
{
    rig.start(true);
    ASSERT_TRUE(eventually([&] { return rig.signals_received().size() == 1; }, pass_timeout));
    rig.daemon().signal(SIGUSR2);
    let_watch_run(5);
    EXPECT_EQ(rig.count_calls("ping"), 1u);
    EXPECT_EQ(rig.pulse_kinds(), "SLS");
    EXPECT_TRUE(rig.daemon().running());
    rig.daemon().signal(SIGTERM);
    EXPECT_EQ(rig.daemon().wait_exit(20s), 0);
    EXPECT_EQ(rig.signals_received(), std::vector<std::string>{"SIGTSTP"});
}

TEST_F(ModemLink, SigtermDuringInterfaceWaitEndsQuietly)
{
    rig.root().set_tool_output("ifconfig", listing_without_modem);
    rig.start(true);
    ASSERT_TRUE(rig.wait_calls("ifconfig", 2, pass_timeout));
    rig.daemon().signal(SIGTERM);
    EXPECT_EQ(rig.daemon().wait_exit(20s), 0);
    EXPECT_EQ(rig.count_calls("ping"), 0u);
    EXPECT_TRUE(rig.signals_received().empty());
    EXPECT_EQ(rig.daemon().output(), "Starting Modem Handler\n\r");
    EXPECT_LT(rig.count_calls("ifconfig"), 40u);
}

} // namespace
