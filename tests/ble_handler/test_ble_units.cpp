// The scanner's handling of controller events and reports, in process.
#include "ble_adapter.h"
#include "hci_events.h"
#include "report_store.h"
#include "scan_thread.h"
#include "scan_window.h"
#include "scanner_state.h"
#include "sensor_db.h"
#include "snapshot_thread.h"

#include "sql.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Seen {
    std::string address;
    int rssi;
    std::string data;
};

void collect(const AdvReport &report, void *context)
{
    char address[address_text_capacity];
    format_address(report.address, address);
    char payload[payload_text_capacity];
    format_payload(report, payload);
    static_cast<std::vector<Seen> *>(context)->push_back({address, report.rssi, payload});
}

// One report: type, address type, address (least significant first), data, RSSI octet.
Bytes report(uint8_t last_octet, Bytes data, uint8_t rssi)
{
    Bytes r = {0x00, 0x00, last_octet, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, static_cast<uint8_t>(data.size())};
    // Room first: GCC 12 at -O3 reports a false -Warray-bounds on an insert
    // that grows a vector built from a list.
    r.reserve(r.size() + data.size() + 1);
    r.insert(r.end(), data.begin(), data.end());
    r.push_back(rssi);
    return r;
}

Bytes event(std::vector<Bytes> reports, int count = -1)
{
    Bytes p = {0x04, 0x3E, 0, 0x02, static_cast<uint8_t>(count < 0 ? reports.size() : count)};
    for (const Bytes &r : reports)
        p.insert(p.end(), r.begin(), r.end());
    p[2] = static_cast<uint8_t>(p.size() - 3);
    return p;
}

Bytes with(Bytes p, size_t at, uint8_t value)
{
    p[at] = value;
    return p;
}

Bytes cut(Bytes p, size_t n)
{
    p.resize(p.size() - n);
    return p;
}

// Cut short with the parameter length telling the truth about it.
Bytes truncated(Bytes p, size_t n)
{
    p = cut(p, n);
    p[2] = static_cast<uint8_t>(p.size() - 3);
    return p;
}

bool operator==(const Seen &a, const Seen &b) { return a.address == b.address && a.rssi == b.rssi && a.data == b.data; }

TEST(AdvertisingEvent, EveryReportIsTakenAndLengthsAreChecked)
{
    const Bytes one = report(0x01, {0x02, 0x01, 0x06}, 0xC5);
    const Bytes two = report(0x02, {}, 0x7F);
    const Bytes long_data = report(0x03, Bytes(31, 0xAB), 0xB0);
    const Seen s1 = {"AABBCCDDEE01", -59, "020106"};
    const Seen s2 = {"AABBCCDDEE02", 127, ""};
    std::string ab;
    for (int i = 0; i < 31; ++i)
        ab += "AB";
    const Seen s3 = {"AABBCCDDEE03", -80, ab};
    Bytes too_long = report(0x04, Bytes(32, 0), 0xC0);
    const struct {
        const char *name;
        Bytes packet;
        EventResult result;
        std::vector<Seen> reports;
    } cases[] = {
        {"one report", event({one}), EventResult::handled, {s1}},
        {"three reports", event({one, two, long_data}), EventResult::handled, {s1, s2, s3}},
        {"no reports", event({}), EventResult::handled, {}},
        {"count beyond the reports", event({one}, 3), EventResult::malformed, {s1}},
        {"last RSSI missing", truncated(event({one, two}), 1), EventResult::malformed, {s1}},
        {"parameter length beyond the read", cut(event({one, two}), 1), EventResult::malformed, {}},
        {"data longer than 31", event({two, too_long}), EventResult::malformed, {s2}},
        {"data length past the end", with(event({one}), 13, 0x1F), EventResult::malformed, {}},
        {"other subevent", with(event({one}), 3, 0x0D), EventResult::not_advertising, {}},
        {"not LE Meta", with(event({one}), 1, 0x0E), EventResult::ignored, {}},
        {"not an event", with(event({one}), 0, 0x02), EventResult::ignored, {}},
        {"header only", Bytes{0x04, 0x3E}, EventResult::ignored, {}},
        {"no parameters", Bytes{0x04, 0x3E, 0x00}, EventResult::ignored, {}},
        {"subevent without count", Bytes{0x04, 0x3E, 0x01, 0x02}, EventResult::malformed, {}},
        {"empty", Bytes{}, EventResult::ignored, {}},
    };
    for (const auto &c : cases) {
        std::vector<Seen> seen;
        EXPECT_EQ(walk_advertising_event(c.packet.data(), c.packet.size(), collect, &seen), c.result) << c.name;
        EXPECT_EQ(seen.size(), c.reports.size()) << c.name;
        for (size_t i = 0; i < std::min(seen.size(), c.reports.size()); ++i)
            EXPECT_TRUE(seen[i] == c.reports[i]) << c.name << ": " << seen[i].address << " " << seen[i].rssi << " "
                                                  << seen[i].data;
    }
}

TEST(AdvertisingEvent, ControllerUnitsFromMilliseconds)
{
    const struct {
        uint32_t ms;
        uint16_t units;
    } cases[] = {{100, 160}, {50, 80}, {3, 4}, {0, 0}, {10240, 16384}, {40960, 0}, {40961, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(controller_units(c.ms), c.units) << c.ms;
}

// store_report and the window's de-duplication against an in-memory history.
class Reports : public testing::Test {
protected:
    void SetUp() override
    {
        scanner_config = ScannerConfig();
        std::snprintf(scanner_config.database_sensor1, sizeof scanner_config.database_sensor1, ":memory:");
        ASSERT_EQ(open_sensor_db(), 0);
    }
    void TearDown() override
    {
        sqlite3_finalize(scanner_dbs.report_insert);
        scanner_dbs.report_insert = nullptr;
        close_db(scanner_dbs.sensor);
        scanner_config = ScannerConfig();
    }
    SqlRows rows()
    {
        SqlRows out;
        sqlite3_exec(
            scanner_dbs.sensor, "SELECT MAC, RSSI, quote(PAYLOAD), GPS FROM BLE ORDER BY DBID",
            [](void *context, int n, char **values, char **) {
                auto *rows = static_cast<SqlRows *>(context);
                rows->emplace_back();
                for (int i = 0; i < n; ++i)
                    rows->back().push_back(values[i] != nullptr ? values[i] : "NULL");
                return 0;
            },
            &out, nullptr);
        return out;
    }
    void feed(const Bytes &packet, SeenList &seen) { handle_event_packet(packet.data(), packet.size(), seen, 1); }
};

TEST_F(Reports, FirstAcceptedReportPerDeviceInAWindow)
{
    scanner_config.rssi_filter_on = true;
    scanner_config.S1_RSSI_FILTER = -70;
    SeenList seen;
    Bytes random_type = report(0x01, {}, 0xC4);
    random_type[1] = 0x01;
    feed(event({report(0x01, {}, 0xB5), report(0x02, {}, 0xBA)}), seen);  // -75 dropped, -70 stored
    feed(event({report(0x01, {0x02, 0x01, 0x06}, 0xBF), report(0x02, {}, 0xCE)}), seen);  // -65 stored, repeat
    feed(event({random_type}), seen);  // same six octets, other address type: a repeat
    EXPECT_EQ(rows(), (SqlRows{{"AABBCCDDEE02", "-70", "''", "0.0,0.0"}, {"AABBCCDDEE01", "-65", "'020106'", "0.0,0.0"}}));
    SeenList next_window;
    feed(event({report(0x01, {}, 0xC4)}), next_window);
    EXPECT_EQ(rows().size(), 3u);
}

TEST_F(Reports, NoInsertStatementLosesNothingElse)
{
    sqlite3_finalize(scanner_dbs.report_insert);
    scanner_dbs.report_insert = nullptr;
    SeenList seen;
    feed(event({report(0x01, {}, 0xC5)}), seen);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_TRUE(rows().empty());
}

TEST(VehicleRow, UpdatesUnderTheRulesOfTheRow)
{
    auto row = [](const char *altitude, const char *speed, const char *gps, const char *glock, const char *door) {
        return std::vector<const char *>{"2024-01-01 00:00:00", altitude, speed, gps, glock, "54.70", door, "1"};
    };
    auto apply = [](std::vector<const char *> values) {
        return read_vehicle_row(nullptr, static_cast<int>(values.size()), const_cast<char **>(values.data()), nullptr);
    };
    ASSERT_EQ(apply(row("10", "57", "48.117302,11.516666", "3", "1")), 0);
    VehicleSnapshot s = copy_vehicle_snapshot();
    EXPECT_STREQ(s.GPS, "48.117302,11.516666");
    EXPECT_EQ(s.GLOCK, 3);
    EXPECT_EQ(s.SPEED, 57);
    EXPECT_EQ(s.DOOR, 1);

    // No altitude: nothing changes.
    EXPECT_EQ(apply(row(nullptr, "1", "1.0,1.0", "1", "0")), 0);
    EXPECT_STREQ(copy_vehicle_snapshot().GPS, "48.117302,11.516666");

    // A bad speed stops the update there.
    testing::internal::CaptureStdout();
    EXPECT_NE(apply(row("10", "fast", "2.000000,3.000000", "2", "0")), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "QUORIN_ERROR : Invalid value\n");
    s = copy_vehicle_snapshot();
    EXPECT_STREQ(s.GPS, "2.000000,3.000000");
    EXPECT_EQ(s.GLOCK, 2);
    EXPECT_EQ(s.SPEED, 57);
    EXPECT_EQ(s.DOOR, 1);

    // A NULL number is as bad as a word; a position too long to hold keeps the old one.
    testing::internal::CaptureStdout();
    EXPECT_NE(apply(row("10", "5", std::string(60, '9').c_str(), nullptr, "0")), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "QUORIN_ERROR : Invalid value\n");
    EXPECT_STREQ(copy_vehicle_snapshot().GPS, "2.000000,3.000000");
}

class AdapterRestart : public testing::Test {
protected:
    void SetUp() override
    {
        root.install_tool("hciconfig");
        setenv("QUORIN_ROOT", root.path().c_str(), 1);
        saved_path = std::getenv("PATH");
        setenv("PATH", (root.bin() + ":" + saved_path).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("QUORIN_ROOT");
    }
    TestRoot root;
    std::string saved_path;
};

// Runs at the board's full delays: this executable never shortens them.
TEST_F(AdapterRestart, DownWaitUpWaitAtFullLength)
{
    uint32_t retries = 1;
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(restart_adapter(0, 1, retries), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2950));
    EXPECT_EQ(retries, 2u);
    EXPECT_EQ(root.tool_calls("hciconfig"), (std::vector<std::string>{"hciconfig hci0 down", "hciconfig hci0 up"}));
}

TEST_F(AdapterRestart, FailingCommandsAreCountedAndNamed)
{
    const struct {
        const char *script;
        const char *line;
        size_t calls;
    } cases[] = {
        {"1\n", "QUORIN_ERROR : SENSOR1 : Cannot Execute hciconfig hci0 down >/dev/null 2>&1\n\r", 1},
        {"0\n2\n", "QUORIN_ERROR : SENSOR1 : Cannot Execute hciconfig hci0 up >/dev/null 2>&1\n\r", 2},
    };
    uint32_t retries = 0;
    for (const auto &c : cases) {
        root.script_tool("hciconfig", c.script);
        write_file(root.path() + "/tools/calls.log", "");
        const uint32_t before = retries;
        testing::internal::CaptureStdout();
        EXPECT_EQ(restart_adapter(0, 1, retries), 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(retries, before + 1);
        EXPECT_EQ(root.tool_calls("hciconfig").size(), c.calls);
    }
}

} // namespace
