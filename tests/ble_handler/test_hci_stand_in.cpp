// The controller stand-in that the scanner's system tests and the demo rely
// on: its scenario format, the kernel's socket filter, the statuses of its
// answers and its reading of recorded captures.
#include "btsnoop.h"
#include "hci_controller.h"
#include "hci_scenario.h"

#include "test_root.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

Scenario parsed(const std::string &text)
{
    Scenario s;
    std::string error;
    EXPECT_EQ(parse_scenario(text, ".", s, error), 0) << error;
    return s;
}

TEST(Scenario, ReportsTravelLeastSignificantOctetFirst)
{
    const Scenario s = parsed("event at 5\n"
                              "  report AA:BB:CC:DD:EE:FF random rssi -59 data 02 0106 type adv_nonconn_ind\n"
                              "  report 01:02:03:04:05:06 rssi 127 data none # comment\n"
                              "end\n");
    ASSERT_EQ(s.timeline.size(), 1u);
    EXPECT_EQ(s.timeline[0].at_ms, 5u);
    EXPECT_EQ(s.timeline[0].reports, 2u);
    EXPECT_EQ(s.timeline[0].packet, (Bytes{0x04, 0x3E, 0x19, 0x02, 0x02,                                 //
                                           0x03, 0x01, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x03, 0x02, 0x01, 0x06, 0xC5,
                                           0x00, 0x00, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x7F}));
}

TEST(Scenario, MalformedEventsAreBuiltAsWritten)
{
    const Scenario s = parsed("event at 0 count 4 length 99 cut 2\n  report AA:BB:CC:DD:EE:FF rssi -1\nend\n"
                              "raw at 1 3e 01\n");
    ASSERT_EQ(s.timeline.size(), 2u);
    EXPECT_EQ(s.timeline[0].packet, (Bytes{0x04, 0x3E, 99, 0x02, 4, 0x00, 0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}));
    EXPECT_EQ(s.timeline[1].packet, (Bytes{0x04, 0x3E, 0x01}));
}

TEST(Scenario, BurstsCountAddressesUpAndPack)
{
    const Scenario s = parsed("burst at 10 devices 300 first 10:00:00:00:00:FF rssi -70 pack 3\n");
    ASSERT_EQ(s.timeline.size(), 100u);
    EXPECT_EQ(s.timeline[0].reports, 3u);
    // 10:00:00:00:00:FF, then 10:00:00:00:01:00 (least significant first on the wire).
    EXPECT_EQ(Bytes(s.timeline[0].packet.begin() + 7, s.timeline[0].packet.begin() + 13),
              (Bytes{0xFF, 0x00, 0x00, 0x00, 0x00, 0x10}));
    EXPECT_EQ(Bytes(s.timeline[0].packet.begin() + 17, s.timeline[0].packet.begin() + 23),
              (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x10}));
}

TEST(Scenario, ErrorsNameTheLine)
{
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"device AA:BB:CC:DD:EE rssi -50\n", "line 1: device wants an address AA:BB:CC:DD:EE:FF"},
        {"\ndevice AA:BB:CC:DD:EE:FF rssi -200\n", "line 2: rssi wants a number from -128 to 127"},
        {"device AA:BB:CC:DD:EE:FF rssi -50 colour red\n", "line 1: unknown word \"colour\""},
        {"event at 5\n report AA:BB:CC:DD:EE:FF\n", "event at 5 has no \"end\""},
        {"event at 5\n device AA:BB:CC:DD:EE:FF\nend\n", "line 2: expected \"report\" or \"end\" inside an event"},
        {"raw at 5 3e zz\n", "line 1: raw wants hex octets"},
        {"pack 0\n", "line 1: pack wants a number"},
        {"burst at 5 rssi -50\n", "line 1: burst wants \"devices <n>\""},
        {"fail scan-parameters status 300\n", "line 1: status wants a number"},
        {"replay /nonexistent.log\n", "line 1: cannot open /nonexistent.log"},
        {"whistle\n", "line 1: unknown keyword \"whistle\""},
        {"remove 500\n", "line 1: remove wants \"at <ms>\""},
        {"remove at 500 until 900\n", "line 1: remove wants \"for <ms>\" or nothing"},
    };
    for (const auto &c : cases) {
        Scenario s;
        std::string error;
        EXPECT_EQ(parse_scenario(c.text, ".", s, error), 1) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(Scenario, RemovalsTakeTheDeviceOffTheBusForAWhileOrForGood)
{
    const Scenario s = parsed("remove at 1000 for 500\nremove at 3000\n");
    const struct {
        int64_t at_ms;
        bool present;
    } cases[] = {{0, true}, {999, true}, {1000, false}, {1499, false}, {1500, true}, {2999, true}, {3000, false},
                 {1000000, false}};
    for (const auto &c : cases)
        EXPECT_EQ(device_present(s, c.at_ms), c.present) << c.at_ms;
}

ControllerState parsed_state(const std::string &text)
{
    ControllerState state;
    state.failures = parsed(text).failures;
    return state;
}

HciSocketFilter filter(uint32_t types, uint64_t events, uint16_t opcode)
{
    HciSocketFilter f;
    f.type_mask = types;
    f.event_mask[0] = static_cast<uint32_t>(events);
    f.event_mask[1] = static_cast<uint32_t>(events >> 32);
    f.opcode = opcode;
    return f;
}

TEST(KernelFilter, TypeEventAndOpcode)
{
    const Bytes advertising = {0x04, 0x3E, 0x02, 0x02, 0x00};
    const Bytes complete_0c = {0x04, 0x0E, 0x04, 0x01, 0x0C, 0x20, 0x00};
    const Bytes complete_0b = {0x04, 0x0E, 0x04, 0x01, 0x0B, 0x20, 0x00};
    const Bytes status_0c = {0x04, 0x0F, 0x04, 0x00, 0x01, 0x0C, 0x20};
    const Bytes acl = {0x02, 0x01, 0x20, 0x00, 0x00};
    const HciSocketFilter scanner = filter(1u << 4, 1ull << 62, 0);
    const HciSocketFilter request = filter(1u << 4, (1ull << 62) | (1ull << 14) | (1ull << 15) | 1, 0x200C);
    const struct {
        const char *name;
        HciSocketFilter f;
        Bytes packet;
        bool passes;
    } cases[] = {
        {"nothing set", HciSocketFilter(), advertising, false},
        {"scanner takes LE Meta", scanner, advertising, true},
        {"scanner drops Command Complete", scanner, complete_0c, false},
        {"scanner drops ACL", scanner, acl, false},
        {"request takes its own Command Complete", request, complete_0c, true},
        {"request drops another opcode's", request, complete_0b, false},
        {"request takes its own Command Status", request, status_0c, true},
        {"request still takes LE Meta", request, advertising, true},
        {"short Command Complete", request, Bytes{0x04, 0x0E, 0x01}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(filter_passes(c.f, c.packet.data(), c.packet.size()), c.passes) << c.name;
    EXPECT_TRUE(host_listening(scanner));
    EXPECT_FALSE(host_listening(request));
}

Bytes command(uint16_t opcode, Bytes parameters)
{
    Bytes p = {0x01, static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8),
               static_cast<uint8_t>(parameters.size())};
    // Room first: GCC 12 at -O3 reports a false -Warray-bounds on an insert
    // that grows a vector built from a list.
    p.reserve(p.size() + parameters.size());
    p.insert(p.end(), parameters.begin(), parameters.end());
    return p;
}

Bytes scan_parameters(uint16_t interval, uint16_t window)
{
    return command(0x200B, {0x00, static_cast<uint8_t>(interval), static_cast<uint8_t>(interval >> 8),
                            static_cast<uint8_t>(window), static_cast<uint8_t>(window >> 8), 0x00, 0x00});
}

TEST(ControllerAnswers, StatusesOfARealController)
{
    ControllerState state;
    const struct {
        const char *name;
        Bytes command;
        uint8_t status;
        bool scanning_after;
    } steps[] = {
        {"window larger than interval", scan_parameters(80, 160), 0x12, false},
        {"interval below 2.5 ms", scan_parameters(3, 3), 0x12, false},
        {"interval above 10.24 s", scan_parameters(0x4001, 0x10), 0x12, false},
        {"short parameters", command(0x200B, {0x00, 0xA0}), 0x12, false},
        {"valid parameters", scan_parameters(160, 80), 0x00, false},
        {"disable while disabled", command(0x200C, {0x00, 0x00}), 0x00, false},
        {"enable value 2", command(0x200C, {0x02, 0x00}), 0x12, false},
        {"enable", command(0x200C, {0x01, 0x00}), 0x00, true},
        {"parameters while scanning", scan_parameters(160, 80), 0x0C, true},
        {"enable while enabled", command(0x200C, {0x01, 0x01}), 0x00, true},
        {"unknown command", command(0x2099, {}), 0x01, true},
        {"disable", command(0x200C, {0x00, 0x00}), 0x00, false},
    };
    for (const auto &step : steps) {
        std::string log;
        const Bytes answer = answer_command(state, step.command.data(), step.command.size(), log);
        ASSERT_EQ(answer.size(), 7u) << step.name;
        EXPECT_EQ(answer, (Bytes{0x04, 0x0E, 0x04, 0x01, step.command[1], step.command[2], step.status})) << step.name;
        EXPECT_EQ(state.scanning, step.scanning_after) << step.name;
    }
    EXPECT_EQ(state.scan_interval, 160);
    EXPECT_EQ(state.scan_window, 80);
}

// A reset (HCI Reset, or the power-on after hciconfig down and up) leaves
// the controller as it came from the factory, except for the scenario's
// scripted answers.
TEST(ControllerAnswers, ResetStopsScanningAndClearsParameters)
{
    ControllerState state = parsed_state("fail scan-enable status 0x0c times 5\n");
    state.scanning = true;
    state.filter_duplicates = true;
    state.scan_interval = 160;
    state.scan_window = 80;
    state.reported.insert(1);
    reset_controller(state);
    EXPECT_FALSE(state.scanning);
    EXPECT_FALSE(state.filter_duplicates);
    EXPECT_EQ(state.scan_interval, 0x0010);
    EXPECT_EQ(state.scan_window, 0x0010);
    EXPECT_TRUE(state.reported.empty());
    EXPECT_EQ(state.failures.size(), 1u);
}

TEST(ControllerAnswers, ScriptedFailuresAndSilenceChangeNothing)
{
    ControllerState state;
    state.failures = parsed("fail scan-enable status 0x0c times 1\nsilent scan-parameters times 1\n").failures;
    std::string log;
    const Bytes enable = command(0x200C, {0x01, 0x00});
    EXPECT_EQ(answer_command(state, enable.data(), enable.size(), log).back(), 0x0C);
    EXPECT_FALSE(state.scanning);
    const Bytes parameters = scan_parameters(160, 80);
    EXPECT_TRUE(answer_command(state, parameters.data(), parameters.size(), log).empty());
    EXPECT_EQ(log, "command LE_Set_Scan_Parameters type=0 interval=160 window=80 own_address_type=0 filter_policy=0 "
                   "unanswered");
    EXPECT_EQ(state.scan_interval, 0x10);
    EXPECT_EQ(answer_command(state, parameters.data(), parameters.size(), log).back(), 0x00);
    EXPECT_EQ(answer_command(state, enable.data(), enable.size(), log).back(), 0x00);
    EXPECT_TRUE(state.scanning);
}

TEST(Playback, DevicesKeepTheirPaceAndPackTogether)
{
    const Scenario s = parsed("pack 2\n"
                              "device 00:00:00:00:00:01 rssi -50 interval 100\n"
                              "device 00:00:00:00:00:02 rssi -50 interval 100 until 250\n"
                              "event at 150\n report 00:00:00:00:00:03 rssi -50\nend\n");
    ControllerState state;
    state.scanning = true;
    Playback playback;
    std::deque<Bytes> out;
    EXPECT_EQ(due_packets(s, playback, state, 1000, out), 100);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(reports_in(out[0]), 2u);
    out.clear();
    EXPECT_EQ(due_packets(s, playback, state, 1150, out), 50);
    EXPECT_EQ(out.size(), 2u);  // the two devices at 100 ms, and the timed event
    out.clear();
    due_packets(s, playback, state, 1300, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(reports_in(out[0]), 1u);  // the second device stopped at 250 ms
}

TEST(Playback, LoopsBringDevicesBackInTheirTimeRange)
{
    const Scenario s = parsed("loop 200\n"
                              "device 00:00:00:00:00:01 rssi -50 interval 10 from 50 until 100\n");
    ControllerState state;
    state.scanning = true;
    Playback playback;
    std::vector<int> heard;
    for (int t = 0; t < 400; t += 5) {
        std::deque<Bytes> out;
        due_packets(s, playback, state, t, out);
        if (!out.empty())
            heard.push_back(t);
    }
    const std::vector<int> expected = {50, 60, 70, 80, 90, 250, 260, 270, 280, 290};
    EXPECT_EQ(heard, expected);
}

TEST(Playback, DuplicateFilterPassesEachAddressOnce)
{
    const Scenario s = parsed("device 00:00:00:00:00:01 rssi -50 interval 10\n");
    ControllerState state;
    state.scanning = true;
    state.filter_duplicates = true;
    Playback playback;
    std::deque<Bytes> out;
    for (int t = 0; t <= 100; t += 10)
        due_packets(s, playback, state, t, out);
    EXPECT_EQ(out.size(), 1u);
}

TEST(Capture, RecordedEventsAreRead)
{
    const struct {
        const char *file;
        size_t events;
        size_t legacy_reports;
    } cases[] = {
        {"android-legacy-adv-busy.btsnoop_hci.log", 818, 412},
        {"android-ext-adv.btsnoop_hci.log", 117, 0},
    };
    for (const auto &c : cases) {
        std::vector<CapturedPacket> events;
        std::string error;
        ASSERT_EQ(read_btsnoop_events(testdata_dir() + "/hci/" + c.file, events, error), 0) << error;
        EXPECT_EQ(events.size(), c.events) << c.file;
        size_t reports = 0;
        for (const CapturedPacket &e : events)
            reports += reports_in(e.packet);
        EXPECT_EQ(reports, c.legacy_reports) << c.file;
    }
}

TEST(Capture, ReplayLeavesOutTheRecordedAnswers)
{
    const Scenario s = parsed("replay " + testdata_dir() + "/hci/android-legacy-adv-busy.btsnoop_hci.log speed 10\n");
    // 818 events less 90 Command Complete and 5 Command Status.
    ASSERT_EQ(s.timeline.size(), 723u);
    EXPECT_EQ(s.timeline.front().at_ms, 0u);
    // About two and a half minutes, ten times faster.
    EXPECT_GT(s.timeline.back().at_ms, 10000u);
    EXPECT_LT(s.timeline.back().at_ms, 20000u);
}

} // namespace
