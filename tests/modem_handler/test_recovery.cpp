// modem_handler recovering from a missing interface, unreachable hosts and
// modems that misbehave, with the delays shortened to a fifth.
#include "modem_rig.h"

namespace {

TEST_F(ModemLink, InterfaceThatNeverAppearsIsLookedFor40TimesThenRecovered)
{
    rig.root().set_tool_output("ifconfig", listing_without_modem);
    rig.start(true);
    ASSERT_TRUE(rig.wait_calls("ifup", 2, pass_timeout));
    std::vector<ToolCall> between;
    int ifups = 0;
    for (const ToolCall &c : rig.calls()) {
        ifups += c.call == "ifup GSM";
        if (ifups == 1 && c.call != "ifup GSM")
            between.push_back(c);
    }
    ASSERT_EQ(between.size(), 40u);
    for (const ToolCall &c : between)
        EXPECT_EQ(c.call, "ifconfig ");
    // Each failed look is followed by a 1 s pause.
    const int64_t mean_gap = (between.back().at_ms - between.front().at_ms) / 39;
    EXPECT_GE(mean_gap, ms(1000) * 9 / 10);
    EXPECT_LE(mean_gap, ms(1000) + 400);
    // The new pass starts with a recovery: the modem (on) is switched off and on.
    EXPECT_EQ(rig.pulse_kinds().substr(0, 5), "SLSLS");
    EXPECT_TRUE(rig.signals_received().empty());
}

TEST_F(ModemLink, UnreachableHostsPowerCycleTheModemEveryPass)
{
    rig.root().set_tool_status("ping", 1);
    rig.start(true);
    ASSERT_TRUE(rig.wait_calls("ping", 6, pass_timeout));
    std::vector<std::string> pings;
    for (const ToolCall &c : rig.calls("ping"))
        pings.push_back(c.call);
    pings.resize(6);
    const std::string a = "ping 8.8.8.8 -c 2 -W 10", b = "ping 1.1.1.1 -c 2 -W 10", c = "ping 9.9.9.9 -c 2 -W 10";
    EXPECT_EQ(pings, (std::vector<std::string>{a, b, c, a, b, c}));
    EXPECT_EQ(rig.pulse_kinds().substr(0, 5), "SLSLS");
    EXPECT_EQ(rig.count_calls("ifup"), 2u);
    EXPECT_TRUE(rig.signals_received().empty());
}

// Modems that misbehave while being switched off, started while on.
struct Misbehaviour {
    const char *label;
    ModemFault fault;
    std::string pulses;               // presses and reset pulses, in order
    std::vector<int64_t> gaps;        // full-length ms from the end of one to the start of the next
    bool link_comes_up;
};

void PrintTo(const Misbehaviour &m, std::ostream *os) { *os << m.label; }

class ModemMisbehaves : public ModemLink, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(ModemMisbehaves, IsResetOrRetried)
{
    const Misbehaviour &m = GetParam();
    rig.start(true, m.fault);
    ASSERT_TRUE(rig.wait_pulses(m.pulses.size(), pass_timeout)) << rig.pulse_kinds();
    if (m.link_comes_up) {
        ASSERT_TRUE(rig.wait_calls("ifup", 1, pass_timeout));
    } else {
        let_watch_run(4);
    }
    const auto pulses = rig.pulses();
    EXPECT_EQ(rig.pulse_kinds().substr(0, m.pulses.size()), m.pulses);
    for (size_t i = 0; i < m.gaps.size() && i + 1 < pulses.size(); ++i)
        EXPECT_TRUE(spaced(pulses[i + 1].start_ms - pulses[i].end_ms, ms(m.gaps[i]))) << "gap " << i;
    EXPECT_EQ(rig.count_calls("ifup") > 0, m.link_comes_up);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ModemMisbehaves,
    ::testing::Values(
        // 20 polls (1 s pause, then one a second) fail the power-off; the reset
        // brings the modem back, then the power key press finds it on.
        Misbehaviour{"never_powers_off", ModemFault::never_powers_off, "SLRS", {7000, 21000, 8000}, true},
        // Off only at the 9th poll: too late to count; the reset finds it off,
        // fails after 6 s, and the next pass powers it on.
        Misbehaviour{"drops_on_ninth_poll", ModemFault::drops_on_ninth_poll, "SLRS", {7000, 9000, 10000}, true},
        // Goes off and stays off: every pass presses the key again, nothing else.
        Misbehaviour{"never_comes_back", ModemFault::never_comes_back, "SLSS", {7000, 5000, 11000}, false}),
    [](const ::testing::TestParamInfo<Misbehaviour> &info) { return std::string(info.param.label); });

} // namespace
