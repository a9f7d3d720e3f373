// Scanning: what the controller is told, and what becomes of the reports it
// sends.
#include "ble_fixture.h"

#include <algorithm>
#include <ctime>
#include <set>
#include <thread>

namespace {

// Waits until the daemon has listened through at least one window after
// the scenario's timed entries were sent, so that all rows are in.
void settle() { std::this_thread::sleep_for(3s); }

TEST_F(BleScanner, ControllerIsSetUpForPassiveScanningInItsUnits)
{
    start_scanning();
    EXPECT_EQ(root.tool_calls("hciconfig"), std::vector<std::string>{"hciconfig hci0 up"});
    const std::vector<std::string> commands = hci_log_lines("command ");
    const std::vector<std::string> expected = {
        "command LE_Set_Scan_Enable enable=0 filter_duplicates=0 status=0x00",
        "command LE_Set_Scan_Parameters type=0 interval=160 window=80 own_address_type=0 filter_policy=0 status=0x00",
        "command LE_Set_Scan_Enable enable=1 filter_duplicates=0 status=0x00",
    };
    EXPECT_EQ(commands, expected);
    // Only LE Meta events reach the scanner.
    EXPECT_EQ(hci_log_lines("filter ").back(),
              "filter type_mask=0x00000010 event_mask=0x4000000000000000 opcode=0x0000");
    EXPECT_EQ(stop(), 0);
}

TEST_F(BleScanner, OneRowPerDevicePerWindowWithTimeAddressSignalPayloadAndVehicle)
{
    write_vehicle_row("48.117302,11.516666", 3, 57, 1);
    scenario = "device AA:BB:CC:DD:EE:FF public rssi -59 interval 100 data 02 01 06\n"
               "device 11:22:33:44:55:66 random rssi -80 interval 150 data 0303aafe0216\n";
    const long long started = std::time(nullptr);
    start_scanning();
    ASSERT_TRUE(wait_for_rows(6, 60s));
    EXPECT_EQ(stop(), 0);
    const long long stopped = std::time(nullptr);

    const SqlRows rows = history_rows("DT,MAC,RSSI,PAYLOAD,GPS,GLOCK,SPEED,DOOR");
    ASSERT_GE(rows.size(), 6u);
    const std::vector<std::string> a = {"AABBCCDDEEFF", "-59", "020106", "48.117302,11.516666", "3", "57", "1"};
    const std::vector<std::string> b = {"112233445566", "-80", "0303AAFE0216", "48.117302,11.516666", "3", "57", "1"};
    long long previous_window = 0;
    for (size_t i = 0; i + 1 < rows.size(); i += 2) {
        // Each window stores each device once, whichever advertises first.
        // The snapshot thread opens the vehicle database in its first
        // second and reads it in its next, so the first window may miss it.
        const size_t compared = i == 0 ? 4 : 8;
        std::vector<std::vector<std::string>> window;
        for (size_t j = i; j < i + 2; ++j)
            window.emplace_back(rows[j].begin() + 1, rows[j].begin() + compared);
        std::sort(window.begin(), window.end());
        const std::vector<std::vector<std::string>> expected = {std::vector<std::string>(b.begin(), b.begin() + compared - 1),
                                                                std::vector<std::string>(a.begin(), a.begin() + compared - 1)};
        EXPECT_EQ(window, expected) << "window from row " << i;
        const long long first = local_text_to_epoch(rows[i][0]);
        const long long second = local_text_to_epoch(rows[i + 1][0]);
        EXPECT_GE(first, started);
        EXPECT_LE(second, stopped);
        EXPECT_LE(second - first, 1) << rows[i][0] << " " << rows[i + 1][0];
        // A window lasts SP_BT4_SD = 2 s, so the next one's rows come later.
        if (previous_window != 0) {
            EXPECT_GE(first - previous_window, 1);
        }
        previous_window = first;
    }
}

TEST_F(BleScanner, ReportsBeforeTheFirstVehicleRowCarryZerosThenTheRowFollows)
{
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n";
    start_scanning();
    ASSERT_TRUE(wait_for_rows(1, 30s));
    EXPECT_EQ(history_rows("GPS,GLOCK,SPEED,DOOR,PAYLOAD")[0],
              (std::vector<std::string>{"0.0,0.0", "0", "0", "0", ""}));
    write_vehicle_row("1.500000,2.250000", 2, 88, 255);
    EXPECT_TRUE(eventually(
        [&] {
            const SqlRows rows = history_rows("GPS,GLOCK,SPEED,DOOR");
            return rows.back() == std::vector<std::string>{"1.500000,2.250000", "2", "88", "255"};
        },
        30s));
    EXPECT_EQ(stop(), 0);
}

TEST_F(BleScanner, RssiThresholdPassesEqualDropsBelowAndForgetsTheDropped)
{
    ble["S1_RSSI_FILTER"] = "-70";
    ble["SP_BT4_SD"] = "4";
    scenario = "event at 0\n"
               "  report 0A:00:00:00:00:01 rssi -75\n"
               "  report 0A:00:00:00:00:02 rssi -70\n"
               "  report 0A:00:00:00:00:03 rssi -71\n"
               "end\n"
               "event at 500\n"
               "  report 0A:00:00:00:00:01 rssi -65\n"
               "  report 0A:00:00:00:00:02 rssi -50\n"
               "  report 0A:00:00:00:00:03 rssi -71\n"
               "end\n";
    start_scanning();
    ASSERT_TRUE(wait_for_rows(2, 30s));
    settle();
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(daemon->output().find("Sensor 1 RSSI Filter\t\t= -70\n\rSensor 1 DB Path"), std::string::npos);
    // The device at -75 was not remembered, so its stronger report counts;
    // the one at -70 was, so its second report is a repeat.
    EXPECT_EQ(history_rows("MAC,RSSI"), (SqlRows{{"0A0000000002", "-70"}, {"0A0000000001", "-65"}}));
}

TEST_F(BleScanner, RssiFilterThatIsNotANumberIsOnAtZero)
{
    ble["S1_RSSI_FILTER"] = "strong";
    scenario = "event at 0\n"
               "  report 0B:00:00:00:00:01 rssi -40\n"
               "  report 0B:00:00:00:00:02 rssi 127\n"
               "  report 0B:00:00:00:00:03 rssi 0\n"
               "end\n";
    start_scanning();
    ASSERT_TRUE(wait_for_rows(2, 30s));
    settle();
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(daemon->output().find("Sensor 1 RSSI Filter\t\t= 0\n\r"), std::string::npos);
    // 127 is "not available", stored as it came.
    EXPECT_EQ(history_rows("MAC,RSSI"), (SqlRows{{"0B0000000002", "127"}, {"0B0000000003", "0"}}));
}

struct DriverCase {
    const char *name;
    const char *mac_list;
    bool sighted;
};

class DriverSighting : public BleScanner, public testing::WithParamInterface<DriverCase> {};

TEST_P(DriverSighting, KeepsOneRowForTheConfiguredAddress)
{
    vehicle = {{"en_drv_ctrl", "1"}, {"macList", GetParam().mac_list}};
    scenario = "device AA:BB:CC:DD:EE:FF rssi -55 interval 100\n"
               "device 01:02:03:04:05:06 rssi -60 interval 100\n";
    start_scanning();
    ASSERT_TRUE(wait_for_rows(4, 60s));
    const long long seen = std::time(nullptr);
    EXPECT_EQ(stop(), 0);
    const SqlRows driver = sql_rows(root.at("/tmp/driver_maclist.db"), "SELECT MAC,RSSI,DT,DBID FROM BLE");
    if (!GetParam().sighted) {
        EXPECT_TRUE(driver.empty());
        return;
    }
    ASSERT_EQ(driver.size(), 1u);
    EXPECT_EQ(driver[0][0], "AABBCCDDEEFF");
    EXPECT_EQ(driver[0][1], "-55");
    EXPECT_NEAR(std::stoll(driver[0][2]), seen, 5);
    EXPECT_EQ(driver[0][3], "1");
    // The sighting does not take the history row's place.
    EXPECT_GE(sql_int(history(), "SELECT COUNT(*) FROM BLE WHERE MAC='AABBCCDDEEFF'"), 2);
}

INSTANTIATE_TEST_SUITE_P(Address, DriverSighting,
                         testing::Values(DriverCase{"UpperCase", "AABBCCDDEEFF", true},
                                         DriverCase{"LowerCase", "aabbccddeeff", false},
                                         DriverCase{"WithColons", "AA:BB:CC:DD:EE:FF", false}),
                         [](const testing::TestParamInfo<DriverCase> &info) { return std::string(info.param.name); });

TEST_F(BleScanner, EveryReportOfAnEventIsHandled)
{
    scenario = "event at 0\n"
               "  report C0:00:00:00:00:01 public rssi -41 data 020106\n"
               "  report C0:00:00:00:00:02 random rssi -42 data none\n"
               "  report C0:00:00:00:00:03 rssi -43 data 1eff4c000215b9407f30f5f8466eaff925556b57fe6d00010002c5\n"
               "  report C0:00:00:00:00:01 rssi -44 data 020106\n"
               "end\n";
    start_scanning();
    ASSERT_TRUE(wait_for_rows(3, 30s));
    settle();
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(history_rows(), (SqlRows{{"C00000000001", "-41", "020106"},
                                       {"C00000000002", "-42", ""},
                                       {"C00000000003", "-43", "1EFF4C000215B9407F30F5F8466EAFF925556B57FE6D00010002C5"}}));
}

TEST_F(BleScanner, BurstOfDevicesIsStoredWhole)
{
    ble["SP_BT4_SD"] = "5";
    scenario = "burst at 0 devices 300 first 30:00:00:00:00:00 rssi -66 pack 3 data 0201060303aafe\n";
    start_scanning();
    ASSERT_TRUE(wait_for_rows(300, 60s));
    settle();
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(sql_int(history(), "SELECT COUNT(DISTINCT MAC) FROM BLE"), 300);
    EXPECT_EQ(sql_int(history(), "SELECT COUNT(*) FROM BLE"), 300);
    EXPECT_EQ(history_rows("MAC").back(), std::vector<std::string>{"30000000012B"});
}

// A busy street: reports arrive faster than they can be stored, the socket
// is never quiet, and still every window ends on time, so the size check,
// pruning and the cycle's rhythm go on. Rows come in bursts, one per
// window, that last the window's length (to the second of their time
// stamps) with the rest of the cycle quiet between them.
TEST_F(BleScanner, WindowEndsOnTimeDuringAFlood)
{
    ble["SP_BT4_SD"] = "2";
    ble["SR_S1"] = "5";
    scenario = "flood devices 1000000 random rssi -60 pack 5\n";
    start_scanning();
    std::this_thread::sleep_for(17s);
    EXPECT_EQ(stop(), 0);
    std::vector<long long> seconds;
    for (const auto &row : history_rows("DT"))
        seconds.push_back(local_text_to_epoch(row[0]));
    ASSERT_FALSE(seconds.empty());
    std::vector<std::pair<long long, long long>> bursts;  // first and last second
    for (const long long second : seconds) {
        if (bursts.empty() || second - bursts.back().second > 1)
            bursts.push_back({second, second});
        bursts.back().second = second;
    }
    // The first burst may have begun before the flood reached the socket,
    // and the last may be cut by the stop.
    ASSERT_GE(bursts.size(), 3u) << "windows did not end";
    for (size_t i = 1; i + 1 < bursts.size(); ++i) {
        EXPECT_GE(bursts[i].second - bursts[i].first, 1) << "burst " << i;
        EXPECT_LE(bursts[i].second - bursts[i].first, 3) << "burst " << i;
    }
}

TEST_F(BleScanner, MalformedLengthsEndOnlyTheirEvent)
{
    ble["SP_BT4_SD"] = "5";
    scenario =
        // Says three reports, carries one: the one is handled.
        "event at 0 count 3\n"
        "  report D0:00:00:00:00:01 rssi -41\n"
        "end\n"
        // Parameter length beyond the bytes read: nothing is taken from it.
        "event at 100 length 200\n"
        "  report D0:00:00:00:00:02 rssi -42\n"
        "end\n"
        // The last report's RSSI is missing: the first report still counts.
        "event at 200 cut 1 length 23\n"
        "  report D0:00:00:00:00:03 rssi -43\n"
        "  report D0:00:00:00:00:04 rssi -44 data 0201\n"
        "end\n"
        // Data length 40, more than a legacy report carries, with the octets present.
        "raw at 300 3e 34 02 01 00 00 05 00 00 00 00 d0 28 "
        "00 01 02 03 04 05 06 07 08 09 00 01 02 03 04 05 06 07 08 09 "
        "00 01 02 03 04 05 06 07 08 09 00 01 02 03 04 05 06 07 08 09 c5\n"
        // Data length runs past the event.
        "raw at 400 3e 0f 02 01 00 00 06 00 00 00 00 d0 1f 02 01 06 c5\n"
        // Too short to hold a subevent or a report count.
        "raw at 500 3e 00\n"
        "raw at 600 3e 01 02\n"
        "raw at 700 3e\n"
        // No reports at all.
        "raw at 800 3e 02 02 00\n"
        // The longest legacy data still fits.
        "event at 900\n"
        "  report D0:00:00:00:00:07 rssi -47 data "
        "1e ff 4c 00 02 15 b9 40 7f 30 f5 f8 46 6e af f9 25 55 6b 57 fe 6d 00 01 00 02 c5 00 00 00 00\n"
        "end\n"
        "event at 1000\n"
        "  report D0:00:00:00:00:08 rssi -48\n"
        "end\n";
    start_scanning();
    ASSERT_TRUE(wait_for_rows(4, 30s));
    settle();
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(history_rows("MAC,RSSI,length(PAYLOAD)"), (SqlRows{{"D00000000001", "-41", "0"},
                                                              {"D00000000003", "-43", "0"},
                                                              {"D00000000007", "-47", "62"},
                                                              {"D00000000008", "-48", "0"}}));
}

TEST_F(BleScanner, SigtermDuringAWindowRestoresTheFilterAndDisablesScanning)
{
    ble["SP_BT4_SD"] = "60";
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n";
    start_scanning();
    ASSERT_TRUE(wait_for_rows(1, 30s));
    // The window has 60 s to go; the stop must not wait for it.
    EXPECT_EQ(stop(10s), 0);
    std::vector<std::string> lines = hci_log_lines();
    const auto started = std::find(lines.begin(), lines.end(), "scenario start");
    ASSERT_NE(started, lines.end());
    const std::vector<std::string> after(started + 1, lines.end());
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(after.front(), "filter type_mask=0x00000000 event_mask=0x0000000000000000 opcode=0x0000");
    EXPECT_NE(std::find(after.begin(), after.end(), "command LE_Set_Scan_Enable enable=0 filter_duplicates=0 status=0x00"),
              after.end());
    EXPECT_EQ(after[after.size() - 2], "close hci0");
}

} // namespace
