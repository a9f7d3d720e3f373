// Failures of the controller's set-up: adapter restarts through hciconfig and
// the give-up after the third.
#include "ble_fixture.h"

#include <algorithm>

namespace {

int lines_with(const std::vector<std::string> &lines, const std::string &text)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

TEST_F(BleScanner, WindowLargerThanIntervalIsRefusedThreeTimesThenGivesUp)
{
    ble["SP_S1_SI"] = "50";
    ble["SP_BT4_SW"] = "100";
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(daemon->wait_exit(90s), 3);
    const std::string out = daemon->output();
    EXPECT_EQ(count_occurrences(out, "QUORIN_ERROR : SENSOR1 : Set scan parameters failed\n\r"), 3);
    EXPECT_EQ(count_occurrences(out, "QUORIN_ERROR : SENSOR1 : Software Retries done\n\r"), 1);
    const std::vector<std::string> log = hci_log_lines();
    EXPECT_EQ(lines_with(log, "command LE_Set_Scan_Parameters type=0 interval=80 window=160 own_address_type=0 "
                              "filter_policy=0 status=0x12"),
              3);
    EXPECT_EQ(lines_with(log, "command LE_Set_Scan_Enable enable=1 filter_duplicates=0 status=0x00"), 0);
    // Each recovery closes the device before restarting the adapter.
    EXPECT_EQ(lines_with(log, "open hci0"), 3);
    EXPECT_EQ(lines_with(log, "close hci0"), 3);
    const std::vector<std::string> up_down_up = {"hciconfig hci0 up", "hciconfig hci0 down", "hciconfig hci0 up"};
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), up_down_up.begin(), up_down_up.end());
    EXPECT_EQ(root.tool_calls("hciconfig"), expected);
}

TEST_F(BleScanner, NoControllerPresent)
{
    root.set_tool_status("hciconfig", 1);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(daemon->wait_exit(90s), 3);
    const std::string out = daemon->output();
    EXPECT_EQ(count_occurrences(out, "QUORIN_ERROR : SENSOR1 : Cannot Execute hciconfig hci0 up >/dev/null 2>&1\n\r"), 3);
    EXPECT_EQ(count_occurrences(out, "QUORIN_ERROR : SENSOR1 : Cannot Execute hciconfig hci0 down >/dev/null 2>&1\n\r"),
              3);
    EXPECT_NE(out.find("QUORIN_ERROR : SENSOR1 : Software Retries done\n\r"), std::string::npos);
    EXPECT_EQ(hci_log(), "");
}

TEST_F(BleScanner, RefusedEnableIsFollowedByADisable)
{
    scenario = "fail scan-enable status 0x0c\n";
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(daemon->wait_exit(90s), 3);
    EXPECT_EQ(count_occurrences(daemon->output(), "QUORIN_ERROR : SENSOR1 : Enable scan failed\n\r"), 3);
    const std::vector<std::string> commands = hci_log_lines("command LE_Set_Scan_Enable");
    const std::vector<std::string> cycle = {
        "command LE_Set_Scan_Enable enable=0 filter_duplicates=0 status=0x00",
        "command LE_Set_Scan_Enable enable=1 filter_duplicates=0 status=0x0c",
        "command LE_Set_Scan_Enable enable=0 filter_duplicates=0 status=0x00",
    };
    ASSERT_EQ(commands.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 3), cycle);
}

TEST_F(BleScanner, OneRecoveryThenScanningGoesOn)
{
    scenario = "fail scan-parameters status 0x12 times 1\n"
               "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n";
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(wait_for_log("scenario start", 60s));
    ASSERT_TRUE(wait_for_rows(2, 30s));
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(count_occurrences(daemon->output(), "Set scan parameters failed"), 1);
    EXPECT_EQ(root.tool_calls("hciconfig"),
              (std::vector<std::string>{"hciconfig hci0 up", "hciconfig hci0 down", "hciconfig hci0 up",
                                        "hciconfig hci0 up"}));
}

} // namespace
