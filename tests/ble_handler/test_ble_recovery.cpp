// Failures of the controller's set-up: adapter restarts through hciconfig and
// the give-up after the third; and a controller that is reset or leaves the
// bus while the scanner runs.
#include "ble_fixture.h"

#include <algorithm>
#include <cstdio>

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

// Whether rows come after `since` (a DBID) from at least two windows before
// `timeout` ends: reports queued in the socket before a reset can fill one
// more window, never two.
bool rows_come_after(long long since, const std::string &history, std::chrono::milliseconds timeout)
{
    return eventually(
        [&] { return sql_int(history, "SELECT COUNT(*) FROM BLE WHERE DBID > " + std::to_string(since), 0) >= 2; },
        timeout);
}

// A size check that fails costs an adapter restart, which resets the
// controller: scanning is off afterwards, so the scanner must set it up
// again on a fresh device rather than keep listening on the old one.
TEST_F(BleScanner, RowsAreStoredAgainAfterASizeCheckRestart)
{
    ble["SP_BT4_SD"] = "1";
    ble["SR_S1"] = "3";
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n";
    start_scanning();
    ASSERT_TRUE(wait_for_rows(1, 30s));
    const std::string away = history() + ".away";
    ASSERT_EQ(std::rename(history().c_str(), away.c_str()), 0);
    ASSERT_TRUE(daemon->wait_for_output("QUORIN_ERROR : SENSOR1 : Cannot get file Size\n\r", 30s));
    ASSERT_EQ(std::rename(away.c_str(), history().c_str()), 0);
    ASSERT_TRUE(wait_for_log("device hci0 up", 30s));
    const long long before = sql_int(history(), "SELECT MAX(DBID) FROM BLE", 0);
    ASSERT_GT(before, 0);
    EXPECT_TRUE(rows_come_after(before, history(), 30s)) << "deaf after the restart";
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(count_occurrences(daemon->output(), "Cannot get file Size"), 1);
    // The device in use at the failure was closed before the restart.
    const std::vector<std::string> log = hci_log_lines();
    const auto down = std::find(log.begin(), log.end(), "device hci0 down");
    ASSERT_NE(down, log.end());
    EXPECT_NE(std::find(log.begin(), down, "close hci0"), down);
    EXPECT_NE(std::find(down, log.end(), "open hci0"), log.end());
}

// A controller that drops off the bus (a dongle that re-enumerates, firmware
// that crashes) fails the socket; the scanner says so, and once the
// controller is back it opens and sets it up again.
TEST_F(BleScanner, RowsAreStoredAgainAfterTheControllerLeavesAndReturns)
{
    ble["SP_BT4_SD"] = "2";
    ble["SR_S1"] = "3";
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n"
               "remove at 3000 for 2000\n";
    start_scanning();
    ASSERT_TRUE(wait_for_log("device hci0 removed", 30s));
    ASSERT_TRUE(wait_for_log("device hci0 back", 30s));
    const long long before = sql_int(history(), "SELECT MAX(DBID) FROM BLE", 0);
    ASSERT_GT(before, 0);
    EXPECT_TRUE(rows_come_after(before, history(), 40s)) << "deaf after the controller came back";
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(stop(), 0);
    const std::string out = daemon->output();
    EXPECT_EQ(count_occurrences(out, "QUORIN_ERROR : SENSOR1 : Cannot read from device\n\r"
                                     "QUORIN_ERROR : SENSOR1 : Error = Broken pipe\n\r"),
              1)
        << out;
    EXPECT_EQ(count_occurrences(out, "Software Retries done"), 0);
    EXPECT_GE(count_occurrences(hci_log(), "open hci0\n"), 2);
}

} // namespace
