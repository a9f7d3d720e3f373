// One clean start of modem_handler with the board's delays at their full
// length: the pulse widths and pauses a real modem gets.
#include "modem_rig.h"

namespace {

TEST(ModemFullLength, CleanStartFromAModemThatIsOff)
{
    ModemRig rig(100);
    rig.start(false);
    ASSERT_TRUE(eventually([&] { return !rig.signals_received().empty(); }, 120s));
    const auto pulses = rig.pulses();
    ASSERT_EQ(rig.pulse_kinds(), "SLS");
    EXPECT_TRUE(spaced(pulses[0].end_ms - pulses[0].start_ms, 180, 80, 2));
    EXPECT_TRUE(spaced(pulses[1].start_ms - pulses[0].end_ms, 7000, 150, 2));
    EXPECT_TRUE(spaced(pulses[1].end_ms - pulses[1].start_ms, 1000, 80, 2));
    EXPECT_TRUE(spaced(pulses[2].start_ms - pulses[1].end_ms, 5000, 150, 2));
    EXPECT_TRUE(spaced(pulses[2].end_ms - pulses[2].start_ms, 180, 80, 2));
    const auto ifup = rig.calls("ifup");
    ASSERT_EQ(ifup.size(), 1u);
    EXPECT_TRUE(spaced(ifup[0].at_ms - pulses[2].end_ms, 7000, 200, 2));
    EXPECT_EQ(rig.signals_received(), std::vector<std::string>{"SIGTSTP"});
}

} // namespace
