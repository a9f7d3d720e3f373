// The whole system on the stand-ins: the manager runs the five daemons for
// more than two minutes of simulated driving past a few dozen beacons; the
// broker is restarted once and the uploader killed once. Afterwards every
// row that was stored must have reached the broker, every message must follow
// its format, the LED must have told connected from not connected, and
// nothing of the system may be left running.
#include "broker.h"
#include "gpio_board.h"
#include "hci_scenario.h"
#include "json_check.h"
#include "modem_model.h"
#include "process.h"
#include "sql.h"
#include "test_root.h"
#include "uci.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <zlib.h>

using namespace std::chrono_literals;

namespace {

const char *const kClientId = "SORVIK-E2E";
const char *const kBleTopic = "sorvik/ble";
const char *const kVehicleTopic = "sorvik/vehicle";
const char *const kInfoTopic = "/Logs/Info";

// ---------------------------------------------------------------------------
// A batch published with mqtt_compress 1 is one gzip member of the plain
// JSON text; every check below reads that text. A damaged member stays as
// it is, and fails the JSON checks.
void decompress_batch(MqttMessage &m)
{
    if (m.payload.size() < 2 || static_cast<unsigned char>(m.payload[0]) != 0x1F ||
        static_cast<unsigned char>(m.payload[1]) != 0x8B)
        return;
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return;
    std::string text;
    char chunk[16384];
    stream.next_in = reinterpret_cast<Bytef *>(&m.payload[0]);
    stream.avail_in = static_cast<uInt>(m.payload.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof chunk;
        rc = inflate(&stream, Z_NO_FLUSH);
        text.append(chunk, sizeof chunk - stream.avail_out);
    }
    if (rc == Z_STREAM_END && stream.avail_in == 0)
        m.payload = text;
    inflateEnd(&stream);
}

// What a recorder received: messages on `topic` whose payload holds `text`.
size_t received_count(const MqttSubscriber &recorder, const std::string &topic, const std::string &text = "")
{
    const std::vector<MqttMessage> messages = recorder.messages(topic);
    return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const MqttMessage &m) {
        return m.payload.find(text) != std::string::npos;
    }));
}

// ---------------------------------------------------------------------------
// Message formats.

std::string escaped(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The value written back without white space: equal to a message exactly
// when the message carries none outside its strings.
std::string compact(const JsonValue &v)
{
    switch (v.kind) {
    case JsonValue::string: return escaped(v.text);
    case JsonValue::array: {
        std::string out = "[";
        for (size_t i = 0; i < v.items.size(); ++i)
            out += (i ? "," : "") + compact(v.items[i]);
        return out + "]";
    }
    case JsonValue::object: {
        std::string out = "{";
        for (size_t i = 0; i < v.members.size(); ++i)
            out += (i ? "," : "") + escaped(v.members[i].first) + ":" + compact(v.members[i].second);
        return out + "}";
    }
    default: return v.text;
    }
}

using Keys = std::vector<std::string>;

// Checks that `v` is an object with exactly `keys`, in order, all strings.
::testing::AssertionResult string_object(const JsonValue &v, const Keys &keys)
{
    if (v.kind != JsonValue::object || v.keys() != keys)
        return ::testing::AssertionFailure() << "members are not " << ::testing::PrintToString(keys);
    for (const auto &member : v.members)
        if (member.second.kind != JsonValue::string)
            return ::testing::AssertionFailure() << member.first << " is not a string";
    return ::testing::AssertionSuccess();
}

const std::regex kTime("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
const std::regex kMac("[0-9A-F]{12}");
const std::regex kHex("([0-9A-F]{2}){0,31}");
const std::regex kInteger("-?\\d+");
const std::regex kPosition("\\d+\\.\\d{6},\\d+\\.\\d{6}|0\\.0,0\\.0");

::testing::AssertionResult batch_format(const JsonValue &v, const char *datatype, const Keys &row_keys)
{
    if (v.kind != JsonValue::object || v.keys() != Keys{"dID", "datatype", "Data"})
        return ::testing::AssertionFailure() << "envelope members are not dID, datatype, Data";
    if (v.get("dID")->text != kClientId || v.get("datatype")->kind != JsonValue::string ||
        v.get("datatype")->text != datatype)
        return ::testing::AssertionFailure() << "dID or datatype";
    const JsonValue &data = *v.get("Data");
    if (data.kind != JsonValue::array || data.items.empty())
        return ::testing::AssertionFailure() << "Data is not a non-empty array";
    for (const JsonValue &row : data.items) {
        if (auto r = string_object(row, row_keys); !r)
            return r;
        if (!std::regex_match(row.get("dt")->text, kTime) || !std::regex_match(row.get("G")->text, kPosition) ||
            !std::regex_match(row.get("GL")->text, kInteger) || !std::regex_match(row.get("S")->text, kInteger) ||
            !std::regex_match(row.get("D")->text, kInteger))
            return ::testing::AssertionFailure() << "row values: " << compact(row);
        if (row.get("M") != nullptr &&
            (!std::regex_match(row.get("M")->text, kMac) || !std::regex_match(row.get("PL")->text, kHex) ||
             !std::regex_match(row.get("R")->text, kInteger)))
            return ::testing::AssertionFailure() << "BLE row values: " << compact(row);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult info_format(const JsonValue &v)
{
    const JsonValue *tag = v.get("Tag");
    if (tag == nullptr)
        return ::testing::AssertionFailure() << "no Tag";
    if (tag->text == "Ping") {
        if (auto r = string_object(v, {"Tag", "Application", "SourceID"}); !r)
            return r;
    } else if (tag->text == "BirthPacket" || tag->text == "LastWillPacket") {
        if (v.keys() != Keys{"Tag", "LogDateTime", "Application", "SourceID", "Message"})
            return ::testing::AssertionFailure() << "members of a " << tag->text;
        if (!std::regex_match(v.get("LogDateTime")->text, kTime))
            return ::testing::AssertionFailure() << "LogDateTime";
        if (auto r = string_object(*v.get("Message"), {"IP", "FW", "HW"}); !r)
            return r;
        const JsonValue &m = *v.get("Message");
        if (m.get("IP")->text != "10.64.12.34" || m.get("FW")->text != "2.4.1" || m.get("HW")->text != "SV1-B")
            return ::testing::AssertionFailure() << "Message " << compact(m);
    } else {
        return ::testing::AssertionFailure() << "unknown Tag " << tag->text;
    }
    if (v.get("Application")->text != "Hardware.SorvikV1" || v.get("SourceID")->text != kClientId)
        return ::testing::AssertionFailure() << "Application or SourceID";
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// The status LED: its writes as lit and dark stretches.

struct Stretch {
    int64_t from_ms, to_ms;
    int level;
    int64_t length() const { return to_ms - from_ms; }
};

std::vector<Stretch> led_stretches(const std::vector<GpioWrite> &writes)
{
    std::vector<Stretch> out;
    for (size_t i = 0; i + 1 < writes.size(); ++i) {
        const int level = writes[i].text.empty() ? -1 : writes[i].text[0] - '0';
        if (!out.empty() && out.back().level == level && out.back().to_ms == writes[i].at_ms)
            out.back().to_ms = writes[i + 1].at_ms;
        else
            out.push_back({writes[i].at_ms, writes[i + 1].at_ms, level});
    }
    return out;
}

// Lengths of the lit stretches wholly inside [from, to).
std::vector<int64_t> lit_within(const std::vector<Stretch> &stretches, int64_t from, int64_t to)
{
    std::vector<int64_t> lengths;
    for (const Stretch &s : stretches)
        if (s.level == 1 && s.from_ms >= from && s.to_ms <= to)
            lengths.push_back(s.length());
    return lengths;
}

// ---------------------------------------------------------------------------

std::string environment_root(pid_t pid)
{
    const std::string env = read_file("/proc/" + std::to_string(pid) + "/environ");
    size_t start = 0;
    while (start < env.size()) {
        size_t end = env.find('\0', start);
        if (end == std::string::npos)
            end = env.size();
        if (env.compare(start, 12, "QUORIN_ROOT=") == 0)
            return env.substr(start + 12, end - start - 12);
        start = end + 1;
    }
    return "";
}

// Live processes (zombies aside) that run with `root` as their QUORIN_ROOT.
std::vector<pid_t> processes_in_root(const std::string &root)
{
    std::vector<pid_t> found;
    DIR *dir = opendir("/proc");
    while (const dirent *e = dir != nullptr ? readdir(dir) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0 || environment_root(pid) != root)
            continue;
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            continue;
        found.push_back(pid);
    }
    if (dir != nullptr)
        closedir(dir);
    return found;
}

std::vector<pid_t> started_pids(const std::string &console, const std::string &daemon = "")
{
    std::vector<pid_t> pids;
    const std::regex started("started (\\w+) \\(pid (\\d+)\\)");
    for (std::sregex_iterator it(console.begin(), console.end(), started), end; it != end; ++it)
        if (daemon.empty() || (*it)[1] == daemon)
            pids.push_back(static_cast<pid_t>(std::stol((*it)[2])));
    return pids;
}

long long cursor_of(const TestRoot &root, int sensor)
{
    return sql_int(root.at("/tmp/sensor" + std::to_string(sensor) + "_lastptr.db"),
                   "SELECT LASTDBID FROM LastPtr WHERE DBID=1", -1);
}

// Rows as the uploader turns them into objects: the column texts in order.
std::multiset<std::vector<std::string>> received_rows(const std::vector<MqttMessage> &messages, const std::string &topic)
{
    std::multiset<std::vector<std::string>> rows;
    for (const MqttMessage &m : messages) {
        JsonValue v;
        std::string error;
        if (m.topic != topic || !parse_json(m.payload, v, error) || v.get("Data") == nullptr)
            continue;
        for (const JsonValue &row : v.get("Data")->items) {
            std::vector<std::string> values;
            for (const auto &member : row.members)
                values.push_back(member.second.text);
            rows.insert(values);
        }
    }
    return rows;
}

// Run plain, and once more with every batch compressed (mqtt_compress 1).
class EndToEnd : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        prepare_history_audit();
        for (const char *tool : {"hciconfig", "ifup", "ifconfig", "ping"})
            root_.install_tool(tool);
        root_.set_tool_output("ifconfig", "3g-GSM    Link encap:Point-to-Point Protocol\n"
                                          "          inet addr:10.64.12.34  P-t-P:10.64.0.1  Mask:255.255.255.255\n");
        write_file(root_.at("/etc/banner"), "Quorin vehicle gateway\nF037 2.4.1\nH037 SV1-B\n");
        prepare_programs();
    }

    void prepare_configuration()
    {
        const std::vector<std::pair<std::string, std::string>> edits = {
            {"'/tmp/sensor1.db'", "'" + root_.at("/data/sensor1.db") + "'"},
            {"'/tmp/sensor2.db'", "'" + root_.at("/data/sensor2.db") + "'"},
            {"mqtt_server_port '1883'", "mqtt_server_port '" + std::to_string(broker_.port()) + "'"},
            {"client_id 'SORVIK0000000'", std::string("client_id '") + kClientId + "'"},
            // Quicker uploads, history rows and pings than on the road, so
            // that the run sees many batches.
            {"PR_S1 '10'", "PR_S1 '5'"},
            {"PR_S2 '10'", "PR_S2 '5'"},
            {"SR_S2 '5'", "SR_S2 '2'"},
            {"LHI_RATE '15'", "LHI_RATE '5'"},
            {"mqtt_compress '0'", std::string("mqtt_compress '") + (compress_ ? "1" : "0") + "'"},
        };
        ASSERT_EQ(install_packaged_config(root_, edits), "");
    }

    // The history files are created ahead of the daemons, with the daemons'
    // own tables plus a trigger that keeps a copy of every row stored: rows
    // are deleted once uploaded, and the copy is what "every row stored" is
    // checked against.
    void prepare_history_audit()
    {
        make_dirs(root_.at("/data"));
        ASSERT_TRUE(sql_exec(root_.at("/data/sensor1.db"),
                             "PRAGMA journal_mode=WAL;"
                             "CREATE TABLE IF NOT EXISTS BLE(DT varchar, MAC varchar, RSSI INT, PAYLOAD varchar, GPS "
                             "varchar, GLOCK INT, SPEED INT, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"
                             "CREATE TABLE STORED(DT, MAC, RSSI, PAYLOAD, GPS, GLOCK, SPEED, DOOR, DBID);"
                             "CREATE TRIGGER keep_stored AFTER INSERT ON BLE BEGIN INSERT INTO STORED VALUES "
                             "(NEW.DT, NEW.MAC, NEW.RSSI, NEW.PAYLOAD, NEW.GPS, NEW.GLOCK, NEW.SPEED, NEW.DOOR, "
                             "NEW.DBID); END;"));
        ASSERT_TRUE(sql_exec(root_.at("/data/sensor2.db"),
                             "PRAGMA journal_mode=WAL;"
                             "CREATE TABLE IF NOT EXISTS VEHICLEDATA(DT varchar, ALTITUDE INT, SPEED INT, GPS varchar, "
                             "GLOCK INT, COG varchar,DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"
                             "CREATE TABLE STORED(DT, ALTITUDE, SPEED, GPS, GLOCK, COG, DOOR, DBID);"
                             "CREATE TRIGGER keep_stored AFTER INSERT ON VEHICLEDATA BEGIN INSERT INTO STORED VALUES "
                             "(NEW.DT, NEW.ALTITUDE, NEW.SPEED, NEW.GPS, NEW.GLOCK, NEW.COG, NEW.DOOR, NEW.DBID); "
                             "END;"));
    }

    void prepare_programs()
    {
        programs_ = root_.at("/programs");
        make_dirs(programs_);
        for (const char *daemon : {"post_handler", "gps_handler", "modem_handler", "status_handler"})
            ASSERT_EQ(symlink(built_program(daemon).c_str(), (programs_ + "/" + daemon).c_str()), 0);
        // The scanner hears the demo's beacons through the simulated controller.
        write_file(programs_ + "/ble_handler",
                   "#!/bin/sh\n"
                   "export LD_PRELOAD='" + build_dir() + "/sim/hci/libquorin_hci.so'\n"
                   "export QUORIN_HCI_SCENARIO='" + source_dir() + "/sim/scenarios/demo-beacons.scenario'\n"
                   "exec '" + built_program("ble_handler") + "' \"$@\"\n");
        chmod((programs_ + "/ble_handler").c_str(), 0755);
    }

    static BrokerOptions broker_options()
    {
        BrokerOptions options;
        options.persistence = true;
        return options;
    }

    TestRoot root_;
    Broker broker_{root_.at("/broker"), broker_options()};
    std::string programs_;
    const bool compress_ = GetParam();  // mqtt_compress
};

std::string start_broker(Broker &broker)
{
    return broker.start() == 0 ? "" : "broker did not start:\n" + broker.log();
}

TEST(DemoScenario, LoadsAndHasAtLeastTwentyBeacons)
{
    Scenario scenario;
    std::string error;
    ASSERT_EQ(load_scenario(source_dir() + "/sim/scenarios/demo-beacons.scenario", scenario, error), 0) << error;
    EXPECT_GE(scenario.devices.size(), 20u);
}

TEST_P(EndToEnd, DrivingWithABrokerRestartAndAKilledUploaderLosesNoRow)
{
    // The broker's port goes into the configuration, so it starts first.
    ASSERT_EQ(start_broker(broker_), "");
    prepare_configuration();
    // Persistent, so that nothing published while the broker restarts is missed.
    MqttSubscriber recorder;
    ASSERT_EQ(recorder.start_persistent(broker_.port(), "quorin-e2e-recorder"), 0);

    ASSERT_EQ(gpio_board_layout(root_.path(), {0, 1, 2, 3, 14, 19, 48, 63}), 0);
    GpioBoard board(root_.path());
    ASSERT_EQ(board.start(), 0);
    ModemModel modem(board, 10);
    ASSERT_EQ(modem.start(false), 0);

    Process feeder;
    ASSERT_EQ(feeder.start(built_program("sim/gps_feeder/gps_feeder"),
                           {"--link", root_.at("/dev/ttyS1"), "--speed", "54", "--course", "72", "--fix-lost", "60-70"}),
              0);
    ASSERT_TRUE(feeder.wait_for_output("gps_feeder: ready", 10s)) << feeder.errors();

    Process manager;
    ProcessOptions options;
    options.emulated = false;
    options.env = {{"QUORIN_ROOT", root_.path()},
                   {"QUORIN_DELAY_PERCENT", "10"},
                   {"QUORIN_PROGRAM_DIR", programs_},
                   {"QUORIN_RESTART_CAP", "5"}};
    options.path_prefix = {root_.bin()};
    ASSERT_EQ(manager.start("/bin/sh", {source_dir() + "/system/gateway-manager"}, options), 0);
    const auto started = std::chrono::steady_clock::now();

    // Connected and uploading both sensors.
    ASSERT_TRUE(eventually([&] { return received_count(recorder, kInfoTopic, "BirthPacket") >= 1; }, 60s)) << manager.output();
    const int64_t connected_at = board.now_ms();
    ASSERT_TRUE(eventually([&] { return received_count(recorder, kBleTopic) >= 2 && received_count(recorder, kVehicleTopic) >= 2; }, 90s))
        << manager.output();
    std::this_thread::sleep_for(6s);

    // The broker goes away for ten seconds.
    const int64_t broker_down_at = board.now_ms();
    broker_.stop();
    std::this_thread::sleep_for(10s);
    const int64_t broker_up_at = board.now_ms();
    ASSERT_EQ(start_broker(broker_), "");
    ASSERT_TRUE(eventually([&] { return received_count(recorder, kInfoTopic, "BirthPacket") >= 2; }, 60s)) << manager.output();
    const int64_t reconnected_at = board.now_ms();
    std::this_thread::sleep_for(10s);

    // The uploader dies without a word; the manager starts it again.
    const pid_t victim = started_pids(manager.output(), "post_handler").back();
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    EXPECT_TRUE(manager.wait_for_output(
        "post_handler (pid " + std::to_string(victim) + ") ended with status 137 (SIGKILL)", 10s))
        << manager.output();
    ASSERT_TRUE(eventually([&] { return started_pids(manager.output(), "post_handler").size() >= 2; }, 20s))
        << manager.output();
    EXPECT_TRUE(eventually([&] { return received_count(recorder, kInfoTopic, "LastWillPacket") >= 1; }, 60s))
        << "the broker did not publish the killed uploader's last will";
    ASSERT_TRUE(eventually([&] { return received_count(recorder, kInfoTopic, "BirthPacket") >= 3; }, 60s)) << manager.output();

    // Drive on to well past two minutes.
    while (std::chrono::steady_clock::now() - started < 135s)
        std::this_thread::sleep_for(1s);

    // Every row stored so far must get confirmed before the check.
    const std::string ble_db = root_.at("/data/sensor1.db");
    const std::string vehicle_db = root_.at("/data/sensor2.db");
    const long long last_ble = sql_int(ble_db, "SELECT MAX(DBID) FROM STORED", 0);
    const long long last_vehicle = sql_int(vehicle_db, "SELECT MAX(DBID) FROM STORED", 0);
    EXPECT_TRUE(eventually([&] { return cursor_of(root_, 1) >= last_ble && cursor_of(root_, 2) >= last_vehicle; }, 60s))
        << "LASTDBID " << cursor_of(root_, 1) << " of " << last_ble << ", " << cursor_of(root_, 2) << " of "
        << last_vehicle;
    std::this_thread::sleep_for(2s);

    // mqtt_status as the system leaves it while running.
    UciPackage config;
    ASSERT_EQ(uci_read_package(root_.at("/etc/config/sorviklite_config"), config), 0);
    UciSection *mqtt = uci_find_section(config, "@mqtt[0]");
    ASSERT_NE(mqtt, nullptr);
    UciOption *status = uci_find_option(*mqtt, "mqtt_status");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->values.front(), "1");

    // Orderly stop: nothing of the system is left.
    const std::vector<pid_t> pids = started_pids(manager.output());
    ASSERT_EQ(manager.signal(SIGTERM), 0);
    EXPECT_EQ(manager.wait_exit(90s), 0) << manager.output();
    for (pid_t pid : pids)
        EXPECT_NE(kill(pid, 0), 0) << "pid " << pid << " is still running";
    EXPECT_EQ(processes_in_root(root_.path()), std::vector<pid_t>()) << manager.output();

    // -- Every stored row reached the broker (duplicates allowed).
    std::vector<MqttMessage> messages = recorder.messages();
    size_t batches = 0, compressed = 0;
    for (MqttMessage &m : messages) {
        const std::string before = m.payload;
        decompress_batch(m);
        compressed += m.payload != before;
        batches += m.topic == kBleTopic || m.topic == kVehicleTopic;
    }
    // Batches only, and every one of them when asked for.
    EXPECT_EQ(compressed, compress_ ? batches : 0u);
    const auto ble_received = received_rows(messages, kBleTopic);
    const auto vehicle_received = received_rows(messages, kVehicleTopic);
    const SqlRows ble_stored = sql_rows(
        ble_db, "SELECT DT, MAC, RSSI, PAYLOAD, GPS, GLOCK, SPEED, DOOR FROM STORED WHERE DBID <= " +
                    std::to_string(last_ble) + " ORDER BY DBID");
    const SqlRows vehicle_stored =
        sql_rows(vehicle_db, "SELECT DT, ALTITUDE, SPEED, GPS, GLOCK, COG, DOOR FROM STORED WHERE DBID <= " +
                                 std::to_string(last_vehicle) + " ORDER BY DBID");
    ASSERT_FALSE(ble_stored.empty());
    ASSERT_FALSE(vehicle_stored.empty());
    int ble_missing = 0, vehicle_missing = 0;
    for (const auto &row : ble_stored) {
        if (ble_received.count(row) == 0 && ++ble_missing <= 5)
            ADD_FAILURE() << "BLE row never reached the broker: " << ::testing::PrintToString(row);
    }
    for (const auto &row : vehicle_stored) {
        if (vehicle_received.count(row) == 0 && ++vehicle_missing <= 5)
            ADD_FAILURE() << "vehicle row never reached the broker: " << ::testing::PrintToString(row);
    }
    EXPECT_EQ(ble_missing, 0) << "of " << ble_stored.size();
    EXPECT_EQ(vehicle_missing, 0) << "of " << vehicle_stored.size();
    std::set<std::string> beacons;
    for (const auto &row : ble_stored)
        beacons.insert(row[1]);
    EXPECT_GE(beacons.size(), 20u);
    EXPECT_GE(vehicle_stored.size(), 50u) << "two minutes at one row every 2 s";
    std::printf("stored %zu BLE rows of %zu beacons and %zu vehicle rows; received %zu and %zu rows in %zu messages\n",
                ble_stored.size(), beacons.size(), vehicle_stored.size(), ble_received.size(), vehicle_received.size(),
                messages.size());

    // -- Every message is valid JSON in its format.
    for (const MqttMessage &m : messages) {
        SCOPED_TRACE(m.topic + " " + m.payload.substr(0, 200));
        JsonValue v;
        std::string error;
        ASSERT_TRUE(parse_json(m.payload, v, error)) << error;
        EXPECT_EQ(compact(v), m.payload) << "white space or layout differs from the template";
        if (m.topic == kBleTopic)
            EXPECT_TRUE(batch_format(v, "1", {"dt", "M", "R", "PL", "G", "GL", "S", "D"}));
        else if (m.topic == kVehicleTopic)
            EXPECT_TRUE(batch_format(v, "2", {"dt", "A", "S", "G", "GL", "COG", "D"}));
        else if (m.topic == kInfoTopic)
            EXPECT_TRUE(info_format(v));
        else
            ADD_FAILURE() << "unexpected topic";
    }

    // -- The LED: a flash while connected, the slow blink while not. A new
    // pattern starts when the cycle in progress ends (at most 2 s).
    const std::vector<Stretch> led = led_stretches(board.writes(3));
    const std::vector<int64_t> connected = lit_within(led, connected_at + 2500, broker_down_at);
    const std::vector<int64_t> down = lit_within(led, broker_down_at + 2500, broker_up_at);
    const std::vector<int64_t> back = lit_within(led, reconnected_at + 2500, reconnected_at + 10000);
    EXPECT_GE(connected.size(), 3u);
    for (int64_t lit : connected)
        EXPECT_LE(lit, 400) << "a flash is 50 ms";
    EXPECT_GE(down.size(), 2u);
    for (int64_t lit : down) {
        EXPECT_GE(lit, 700) << "the slow blink is lit 1 s";
        EXPECT_LE(lit, 1600) << "the slow blink is lit 1 s";
    }
    EXPECT_GE(back.size(), 2u);
    for (int64_t lit : back)
        EXPECT_LE(lit, 400) << "a flash again once reconnected";

    modem.stop();
    board.stop();
}

INSTANTIATE_TEST_SUITE_P(Gateway, EndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Compressed" : "Plain"; });

}  // namespace
