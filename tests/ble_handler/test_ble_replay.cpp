// Recorded controller traffic replayed through the controller stand-in:
// every advertising report arrives as a row, the first of each device in
// each window.
#include "ble_fixture.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace {

uint32_t be32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

std::string hex(const uint8_t *p, size_t n)
{
    std::string text;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", p[i]);
        text += two;
    }
    return text;
}

// The rows a scanner must store for a capture delivered in one go: a window
// ends at each LE Meta event that is not an advertising report, so each such
// event starts a new round of "first report per device".
SqlRows expected_rows(const std::string &capture)
{
    std::ifstream in(capture, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SqlRows rows;
    std::set<std::string> seen;
    for (size_t at = 16; at + 24 <= b.size();) {
        const uint32_t length = be32(&b[at + 4]);
        const uint8_t *p = &b[at + 24];
        at += 24 + length;
        if (length < 4 || p[0] != 0x04 || p[1] != 0x3E)
            continue;
        if (p[3] != 0x02) {
            seen.clear();
            continue;
        }
        size_t r = 5;
        for (unsigned i = 0; i < p[4]; ++i) {
            const uint8_t *report = p + r;
            const uint8_t data = report[8];
            char address[13];
            std::snprintf(address, sizeof address, "%02X%02X%02X%02X%02X%02X", report[7], report[6], report[5],
                          report[4], report[3], report[2]);
            const int rssi = static_cast<int8_t>(report[9 + data]);
            if (seen.insert(address).second)
                rows.push_back({address, std::to_string(rssi), hex(report + 9, data)});
            r += 10 + data;
        }
    }
    return rows;
}

TEST_F(BleScanner, ReplayedBusyCaptureArrivesAsRows)
{
    const std::string capture = testdata_dir() + "/hci/android-legacy-adv-busy.btsnoop_hci.log";
    const SqlRows expected = expected_rows(capture);
    ASSERT_GT(expected.size(), 36u);
    ble["SR_S1"] = "0";
    ble["SP_BT4_SD"] = "5";
    scenario = "replay " + capture + " asap\n";
    start_scanning();
    EXPECT_TRUE(wait_for_rows(expected.size(), 60s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(history_rows(), expected);
}

TEST_F(BleScanner, ExtendedReportsAreNotTakenForLegacyOnes)
{
    ble["SR_S1"] = "0";
    scenario = "replay " + testdata_dir() + "/hci/android-ext-adv.btsnoop_hci.log asap\n";
    start_scanning();
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(history_rows().empty());
    EXPECT_EQ(hci_log_lines("stats ").back().rfind("stats reports=0 events=0", 0), 0u);
}

} // namespace
