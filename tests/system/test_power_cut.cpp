// Power cuts while the sensor daemons and the uploader run with both
// histories on flash. The flash is a library preloaded into the daemons that
// keeps what each file held at its last sync; a cut kills the daemons, puts
// that content back, forgets the RAM (/tmp: cursors, current state), and
// starts the daemons again, as the board's power-on would.
//
// After every cut: both histories open and pass the integrity check, and every
// row a reader could see more than the loss bound before the cut is either
// still in its history or reaches the broker. The daemons must come up again
// by themselves every time. The run also counts the rows the broker receives
// twice (the cursors live in RAM, so rows confirmed but not yet pruned before
// a cut are sent again after it).
#include "broker.h"
#include "flash_state.h"
#include "gpio_board.h"
#include "history_storage.h"
#include "process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <csignal>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

using Row = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const char *const kBleTopic = "sorvik/ble";
const char *const kVehicleTopic = "sorvik/vehicle";
constexpr int kCuts = 20;

// Reads through a read-only connection: the test never writes (or
// checkpoints) the daemons' files behind the flash's back.
std::vector<Row> read_rows(const std::string &path, const std::string &sql, bool *ok = nullptr)
{
    std::vector<Row> rows;
    sqlite3 *db = nullptr;
    bool fine = false;
    if (access(path.c_str(), F_OK) == 0 &&
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                Row row;
                for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                    const unsigned char *text = sqlite3_column_text(stmt, i);
                    row.push_back(text != nullptr ? reinterpret_cast<const char *>(text) : "NULL");
                }
                rows.push_back(row);
            }
            fine = rc == SQLITE_DONE;
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    if (ok != nullptr)
        *ok = fine;
    return rows;
}

// The rows of an upload message: the string values of each object in
// "Data", in order, as the columns the uploader read; none if the message is
// cut short.
std::vector<Row> message_rows(const std::string &payload)
{
    std::vector<Row> rows;
    const size_t data = payload.find("\"Data\":[");
    size_t at = data == std::string::npos ? payload.size() : data + 8;
    while (at < payload.size() && payload[at] == '{') {
        Row row;
        ++at;
        while (at < payload.size() && payload[at] != '}') {
            const size_t colon = payload.find("\":\"", at);
            if (colon == std::string::npos)
                return {};
            const size_t end = payload.find('"', colon + 3);
            if (end == std::string::npos)
                return {};
            row.push_back(payload.substr(colon + 3, end - colon - 3));
            at = end + 1;
            if (at < payload.size() && payload[at] == ',')
                ++at;
        }
        rows.push_back(row);
        at += 1;
        if (at < payload.size() && payload[at] == ',')
            ++at;
    }
    return rows;
}

struct Arrival {
    Clock::time_point at;
    Row row;
};

// Every row received on `topic`, with the time its message came.
std::vector<Arrival> arrivals(const MqttSubscriber &recorder, const std::string &topic)
{
    std::vector<Arrival> out;
    for (const MqttMessage &m : recorder.messages(topic))
        for (Row &row : message_rows(m.payload))
            out.push_back({m.arrived, std::move(row)});
    return out;
}

// The flash stand-in on its own: shell commands write files with and without
// a sync, then the power is cut.
struct FlashCase {
    const char *name;
    const char *script;  // run with $F as the flash directory
    std::map<std::string, std::string> after;  // file -> content after the cut; absent: gone
};

class FlashStandIn : public testing::TestWithParam<FlashCase> {};

TEST_P(FlashStandIn, ACutLeavesWhatTheLastSyncsLeft)
{
    const FlashCase &c = GetParam();
    TestRoot root;
    const std::string flash = root.at("/flash"), shadow = root.at("/synced");
    make_dirs(flash);
    make_dirs(shadow);
    Process shell;
    ProcessOptions o;
    o.emulated = false;
    o.env = {{"LD_PRELOAD", build_dir() + "/sim/flash/libquorin_flash.so"},
             {"QUORIN_FLASH_DIR", flash},
             {"QUORIN_FLASH_SHADOW", shadow},
             {"QUORIN_FLASH_COUNTS", root.at("/counts")},
             {"F", flash}};
    ASSERT_EQ(shell.start("/bin/sh", {"-c", c.script}, o), 0);
    ASSERT_EQ(shell.wait_exit(30s), 0) << shell.errors();
    ASSERT_EQ(flash_power_cut(flash, shadow), 0);
    std::map<std::string, std::string> after;
    DIR *dir = opendir(flash.c_str());
    while (const dirent *e = dir != nullptr ? readdir(dir) : nullptr)
        if (e->d_name[0] != '.')
            after[e->d_name] = read_file(flash + "/" + e->d_name);
    if (dir != nullptr)
        closedir(dir);
    EXPECT_EQ(after, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashStandIn,
    testing::Values(
        FlashCase{"WritesAfterTheSyncAreLost",
                  "printf synced | dd of=$F/a conv=fsync status=none && printf more >> $F/a",
                  {{"a", "synced"}}},
        FlashCase{"AFileNeverSyncedIsGone", "printf lost > $F/a", {}},
        FlashCase{"TheLastSyncCounts",
                  "printf one | dd of=$F/a conv=fsync status=none && printf two | dd of=$F/a conv=fsync "
                  "status=none",
                  {{"a", "two"}}},
        FlashCase{"ARemovedFileStaysRemoved", "printf x | dd of=$F/a conv=fsync status=none && rm $F/a", {}},
        FlashCase{"AnIndexStaysAsItIs", "printf index > $F/h.db-shm", {{"h.db-shm", "index"}}}),
    [](const testing::TestParamInfo<FlashCase> &info) { return info.param.name; });

TEST(FlashStandIn, CountsBytesAndSyncsPerKindOfFile)
{
    TestRoot root;
    const std::string flash = root.at("/flash");
    make_dirs(flash);
    Process shell;
    ProcessOptions o;
    o.emulated = false;
    o.env = {{"LD_PRELOAD", build_dir() + "/sim/flash/libquorin_flash.so"},
             {"QUORIN_FLASH_DIR", flash},
             {"QUORIN_FLASH_COUNTS", root.at("/counts")},
             {"F", flash}};
    ASSERT_EQ(shell.start("/bin/sh",
                          {"-c", "printf 12345 | dd of=$F/h.db conv=fsync status=none && printf 123 >> $F/h.db-wal && "
                                 "printf 1 > $F/h.db-shm && printf 1234567 > /dev/null"},
                          o),
              0);
    ASSERT_EQ(shell.wait_exit(30s), 0) << shell.errors();
    FlashCounters counts;
    ASSERT_EQ(read_flash_counters(root.at("/counts"), counts), 0);
    EXPECT_EQ(counts.bytes[flash_database], 5u);
    EXPECT_EQ(counts.bytes[flash_wal], 3u);
    EXPECT_EQ(counts.bytes[flash_shm], 1u);
    EXPECT_EQ(counts.syncs[flash_database], 1u);
    EXPECT_EQ(counts.syncs[flash_wal], 0u);
}

// A torn cut: of the pages written since the last sync each either reached
// the flash whole or not at all, and a name whose directory was never synced
// may be gone altogether.
TEST(FlashStandIn, ATornCutKeepsAPartOfWhatWasNotSynced)
{
    int mixed = 0, gone = 0, kept = 0;
    for (uint32_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE(seed);
        TestRoot root;
        const std::string flash = root.at("/flash"), shadow = root.at("/synced");
        make_dirs(flash);
        make_dirs(shadow);
        Process shell;
        ProcessOptions o;
        o.emulated = false;
        o.env = {{"LD_PRELOAD", build_dir() + "/sim/flash/libquorin_flash.so"},
                 {"QUORIN_FLASH_DIR", flash},
                 {"QUORIN_FLASH_SHADOW", shadow},
                 {"F", flash}};
        // a: synced with its directory, then overwritten without a sync;
        // n: synced, its directory never.
        ASSERT_EQ(shell.start("/bin/sh", {"-c", "head -c 4096 /dev/zero | tr '\\0' a | dd of=$F/a conv=fsync "
                                                "status=none && sync $F && head -c 4096 /dev/zero | tr '\\0' b | "
                                                "dd of=$F/a conv=notrunc status=none && printf n | dd of=$F/n "
                                                "conv=fsync status=none"},
                              o),
                  0);
        ASSERT_EQ(shell.wait_exit(30s), 0) << shell.errors();
        FlashTear torn;
        ASSERT_EQ(flash_power_cut_torn(flash, shadow, seed, 512, &torn), 0);
        const std::string a = read_file(flash + "/a");
        ASSERT_EQ(a.size(), 4096u);
        int new_pages = 0;
        for (size_t page = 0; page < 8; ++page) {
            const std::string part = a.substr(page * 512, 512);
            EXPECT_TRUE(part == std::string(512, 'a') || part == std::string(512, 'b')) << "page " << page;
            new_pages += part[0] == 'b';
        }
        EXPECT_EQ(static_cast<uint64_t>(new_pages), torn.pages_kept);
        EXPECT_EQ(torn.pages_kept + torn.pages_lost, 8u);
        mixed += new_pages > 0 && new_pages < 8;
        if (access((flash + "/n").c_str(), F_OK) == 0) {
            EXPECT_EQ(read_file(flash + "/n"), "n");
            ++kept;
        } else {
            ++gone;
        }
    }
    EXPECT_GT(mixed, 0);
    EXPECT_GT(gone, 0);
    EXPECT_GT(kept, 0);
}

struct History {
    const char *name;      // sensor1.db, sensor2.db
    const char *topic;
    const char *table;
    const char *columns;   // as the uploader sends them
    std::map<Row, Clock::time_point> seen;  // first seen by a reader
    std::set<Row> must_arrive;              // gone from the history after a cut
    long long largest_loss_s = 0;           // newest committed row before a cut, its age at the cut
};

class PowerCut : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *tool : {"hciconfig", "ifup", "ifconfig", "ping"})
            root_.install_tool(tool);
        root_.set_tool_output("ifconfig", "3g-GSM    Link encap:Point-to-Point Protocol\n"
                                          "          inet addr:10.64.12.34  P-t-P:10.64.0.1  Mask:255.255.255.255\n");
        write_file(root_.at("/etc/banner"), "Quorin vehicle gateway\nF037 2.4.1\nH037 SV1-B\n");
        make_dirs(flash_);
        make_dirs(shadow_);
    }

    void TearDown() override
    {
        sampling_ = false;
        if (sampler_.joinable())
            sampler_.join();
        if (HasFailure())
            for (const auto &d : daemons_)
                if (d.second)
                    std::printf("--- %s\n%s\n", d.first.c_str(), d.second->output().substr(0, 20000).c_str());
    }

    void configure()
    {
        const std::vector<std::pair<std::string, std::string>> edits = {
            {"'/tmp/sensor1.db'", "'" + flash_ + "/sensor1.db'"},
            {"'/tmp/sensor2.db'", "'" + flash_ + "/sensor2.db'"},
            {"mqtt_server_port '1883'", "mqtt_server_port '" + std::to_string(broker_.port()) + "'"},
            // Uploads every second (and 1 MiB limits, so that an inflated
            // file is compacted); short scan windows; a vehicle row a second,
            // so that rows are grouped.
            {"PR_S1 '10'", "PR_S1 '1'"},
            {"PR_S2 '10'", "PR_S2 '1'"},
            {"SR_S1 '15'", "SR_S1 '4'"},
            {"SR_S2 '5'", "SR_S2 '1'"},
        };
        ASSERT_EQ(install_packaged_config(root_, edits), "");
    }

    ProcessOptions options(const std::string &preload) const
    {
        ProcessOptions o;
        o.emulated = false;
        o.env = {{"QUORIN_ROOT", root_.path()},
                 {"QUORIN_DELAY_PERCENT", "10"},
                 {"LD_PRELOAD", preload},
                 {"QUORIN_FLASH_DIR", flash_},
                 {"QUORIN_FLASH_SHADOW", shadow_},
                 // Slow syncs, so that cuts land between writes and their sync.
                 {"QUORIN_FLASH_SYNC_MS", "150"},
                 {"QUORIN_HCI_SCENARIO", source_dir() + "/sim/scenarios/demo-beacons.scenario"}};
        o.path_prefix = {root_.bin()};
        o.cwd = root_.path();
        return o;
    }

    void power_on()
    {
        const std::string flash = build_dir() + "/sim/flash/libquorin_flash.so";
        const std::string peer = std::to_string(peers_.pid());
        for (const char *name : {"gps_handler", "ble_handler", "post_handler"})
            daemons_[name] = std::make_unique<Process>();
        ASSERT_EQ(daemons_["gps_handler"]->start(built_program("gps_handler"), {peer}, options(flash)), 0);
        ASSERT_EQ(daemons_["ble_handler"]->start(built_program("ble_handler"), {peer},
                                                 options(build_dir() + "/sim/hci/libquorin_hci.so:" + flash)),
                  0);
        ASSERT_EQ(daemons_["post_handler"]->start(built_program("post_handler"), {peer, peer, peer}, options(flash)),
                  0);
        powered_ = true;
    }

    // Kills everything that ran on the board and puts back what the flash
    // held at its last syncs; RAM is gone.
    void cut()
    {
        powered_ = false;
        std::lock_guard<std::mutex> hold(sample_lock_);
        for (auto &d : daemons_)
            d.second->signal(SIGKILL);
        for (auto &d : daemons_)
            d.second->wait_exit(10s);
        // Torn: a random part of what was written since the last syncs is
        // kept, and names whose directory was never synced may be gone.
        FlashTear torn;
        ASSERT_EQ(flash_power_cut_torn(flash_, shadow_, static_cast<uint32_t>(tear_random_()), 512, &torn), 0);
        tear_.pages_kept += torn.pages_kept;
        tear_.pages_lost += torn.pages_lost;
        tear_.names_dropped += torn.names_dropped;
        DIR *dir = opendir(root_.at("/tmp").c_str());
        while (const dirent *e = dir != nullptr ? readdir(dir) : nullptr) {
            const std::string name = e->d_name;
            if (name.find(".db") != std::string::npos)
                unlink(root_.at("/tmp/" + name).c_str());
        }
        if (dir != nullptr)
            closedir(dir);
    }

    // Free pages worth more than the 1 MiB limit, as rows deleted after a
    // long upload leave them: the scanner starts by compacting the file. The
    // change is made as if synced.
    void inflate_ble_history()
    {
        const std::string path = flash_ + "/sensor1.db";
        if (access(path.c_str(), F_OK) != 0)
            return;
        ASSERT_TRUE(sql_exec_rw(path, "CREATE TABLE FILLER(x);"
                                      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c WHERE n<1200) "
                                      "INSERT INTO FILLER SELECT zeroblob(1000) FROM c;"
                                      "DROP TABLE FILLER;"));
        unlink((shadow_ + "/sensor1.db-wal").c_str());
        ASSERT_TRUE(write_file(shadow_ + "/sensor1.db", read_file(path)));
    }

    static bool sql_exec_rw(const std::string &path, const std::string &sql)
    {
        sqlite3 *db = nullptr;
        bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        return sqlite3_close(db) == SQLITE_OK && ok;
    }

    // Notes every row a reader can see, with the time it was first seen.
    void sample()
    {
        while (sampling_) {
            {
                std::lock_guard<std::mutex> hold(sample_lock_);
                if (powered_) {
                    for (History &h : histories_) {
                        const auto now = Clock::now();
                        for (const Row &row : read_rows(flash_ + "/" + h.name,
                                                        std::string("SELECT ") + h.columns + " FROM " + h.table))
                            h.seen.emplace(row, now);
                    }
                }
            }
            std::this_thread::sleep_for(300ms);
        }
    }

    // After a cut: the files are sound, every row a reader saw before it
    // (committed, so synced) is either still stored or must reach the
    // broker, and the vehicle history, fed a row a second, lost no more than
    // the loss bound: its newest committed row is at most the bound (and the
    // second its time is cut to) older than the cut. `fed` tells whether the
    // daemons ran long enough before the cut for that to hold.
    void check_after_cut(Clock::time_point cut_at, time_t cut_wall, bool fed)
    {
        std::lock_guard<std::mutex> hold(sample_lock_);
        for (History &h : histories_) {
            const std::string path = flash_ + "/" + h.name;
            if (access(path.c_str(), F_OK) != 0) {
                EXPECT_TRUE(h.seen.empty()) << h.name << " is gone after a cut";
                continue;
            }
            bool ok = false;
            EXPECT_EQ(read_rows(path, "PRAGMA integrity_check", &ok), std::vector<Row>{{"ok"}}) << h.name;
            EXPECT_TRUE(ok) << h.name << " does not open";
            const std::vector<Row> kept =
                read_rows(path, std::string("SELECT ") + h.columns + " FROM " + h.table, &ok);
            EXPECT_TRUE(ok) << h.name;
            const std::set<Row> stored(kept.begin(), kept.end());
            for (const auto &s : h.seen)
                if (s.second <= cut_at && stored.count(s.first) == 0)
                    h.must_arrive.insert(s.first);
            if (!fed || std::string(h.table) != "VEHICLEDATA")
                continue;
            // Rows seen and since pruned were committed too.
            time_t newest = 0;
            for (const Row &row : kept)
                newest = std::max(newest, local_seconds(row[0]));
            for (const auto &s : h.seen)
                newest = std::max(newest, local_seconds(s.first[0]));
            const long long lost_s = static_cast<long long>(cut_wall - newest);
            h.largest_loss_s = std::max(h.largest_loss_s, lost_s);
            EXPECT_LE(lost_s, static_cast<long long>(kHistorySyncBoundS) + 1)
                << h.name << ": the newest committed row is older than the loss bound";
        }
    }

    // "YYYY-MM-DD HH:MM:SS" in local time, as the daemons stamp rows.
    static time_t local_seconds(const std::string &text)
    {
        struct tm parts = {};
        if (strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts) == nullptr)
            return 0;
        parts.tm_isdst = -1;
        return mktime(&parts);
    }

    bool all_running()
    {
        for (auto &d : daemons_)
            if (!d.second->running()) {
                ADD_FAILURE() << d.first << " ended:\n" << d.second->output();
                return false;
            }
        return true;
    }

    TestRoot root_;
    const std::string flash_ = root_.at("/flash");
    const std::string shadow_ = root_.at("/flash-synced");
    Broker broker_{root_.at("/broker"), [] {
                       BrokerOptions o;
                       o.persistence = true;
                       return o;
                   }()};
    Process peers_;
    std::map<std::string, std::unique_ptr<Process>> daemons_;
    History histories_[2] = {
        {"sensor1.db", kBleTopic, "BLE", "DT, MAC, RSSI, PAYLOAD, GPS, GLOCK, SPEED, DOOR", {}, {}},
        {"sensor2.db", kVehicleTopic, "VEHICLEDATA", "DT, ALTITUDE, SPEED, GPS, GLOCK, COG, DOOR", {}, {}},
    };
    std::mutex sample_lock_;
    std::mt19937 tear_random_{4242};
    FlashTear tear_;
    std::atomic<bool> powered_{false};
    std::atomic<bool> sampling_{true};
    std::thread sampler_;
};

TEST_F(PowerCut, RowsSurviveCutsAndTheDaemonsComeBackByThemselves)
{
    ASSERT_EQ(broker_.start(), 0) << broker_.log();
    configure();
    // Persistent, so that nothing published while the broker restarts is missed.
    MqttSubscriber recorder;
    ASSERT_EQ(recorder.start_persistent(broker_.port(), "quorin-power-cut-recorder", "sorvik/#"), 0);
    ASSERT_EQ(peers_.start(built_program("sim/signal_recorder/signal_recorder"), {root_.at("/signals.log")}), 0);

    ASSERT_EQ(gpio_board_layout(root_.path(), {14, 48, 63}), 0);
    GpioBoard board(root_.path());
    ASSERT_EQ(board.start(), 0);
    Process feeder;
    ASSERT_EQ(feeder.start(built_program("sim/gps_feeder/gps_feeder"),
                           {"--link", root_.at("/dev/ttyS1"), "--speed", "54", "--course", "72"}),
              0);
    ASSERT_TRUE(feeder.wait_for_output("gps_feeder: ready", 10s)) << feeder.errors();

    sampler_ = std::thread([this] { sample(); });
    std::mt19937 random(20261216);
    std::vector<Clock::time_point> cuts;
    const auto began = Clock::now();
    power_on();
    // The first rows before the first cut, so that there is something to lose.
    ASSERT_TRUE(eventually([&] { return recorder.messages().size() >= 4; }, 90s)) << daemons_["post_handler"]->output();
    for (int i = 0; i < kCuts; ++i) {
        SCOPED_TRACE("cut " + std::to_string(i + 1));
        // Some runs start by compacting an inflated file and are cut soon
        // after; the rest are cut at a random moment of scanning and upload.
        const bool early = i % 4 == 3;
        auto run_for = std::chrono::milliseconds(early ? 500 + random() % 2500 : 2000 + random() % 7000);
        if (i == kCuts / 2) {
            // The broker goes away for a while and comes back.
            std::this_thread::sleep_for(2s);
            broker_.stop();
            std::this_thread::sleep_for(6s);
            ASSERT_EQ(broker_.start(), 0) << broker_.log();
        }
        std::this_thread::sleep_for(run_for);
        ASSERT_TRUE(all_running());
        const auto cut_at = Clock::now();
        const time_t cut_wall = std::time(nullptr);
        cuts.push_back(cut_at);
        cut();
        // Rows of the last 5 s before a cut may be lost: only a run longer
        // than that (and the daemons' start) must have committed a row.
        check_after_cut(cut_at, cut_wall, run_for >= 7s);
        if (i % 4 == 2)
            inflate_ble_history();
        power_on();
    }

    // Running again: everything still stored reaches the broker.
    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(all_running());
    auto cursor = [&](int sensor) {
        const auto rows =
            read_rows(root_.at("/tmp/sensor" + std::to_string(sensor) + "_lastptr.db"), "SELECT LASTDBID FROM LastPtr");
        return rows.empty() ? -1LL : std::atoll(rows[0][0].c_str());
    };
    auto newest = [&](const char *name, const char *table) {
        const auto rows = read_rows(flash_ + "/" + name, std::string("SELECT MAX(DBID) FROM ") + table);
        return rows.empty() || rows[0][0] == "NULL" ? 0LL : std::atoll(rows[0][0].c_str());
    };
    const long long last_ble = newest("sensor1.db", "BLE");
    const long long last_vehicle = newest("sensor2.db", "VEHICLEDATA");
    EXPECT_TRUE(eventually([&] { return cursor(1) >= last_ble && cursor(2) >= last_vehicle; }, 120s))
        << "LASTDBID " << cursor(1) << " of " << last_ble << ", " << cursor(2) << " of " << last_vehicle;
    std::this_thread::sleep_for(2s);
    sampling_ = false;
    sampler_.join();
    for (auto &d : daemons_) {
        d.second->signal(SIGTERM);
        EXPECT_EQ(d.second->wait_exit(30s), 0) << d.first << "\n" << d.second->output();
    }
    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();

    for (History &h : histories_) {
        SCOPED_TRACE(h.name);
        const auto received_rows = arrivals(recorder, h.topic);
        std::map<Row, int> received;
        // Rows received again, charged to the last cut before their arrival.
        std::vector<int> resent(cuts.size() + 1, 0);
        for (const auto &a : received_rows) {
            if (received[a.row]++ > 0) {
                const size_t after = static_cast<size_t>(std::upper_bound(cuts.begin(), cuts.end(), a.at) - cuts.begin());
                ++resent[after];
            }
        }
        int missing = 0;
        for (const Row &row : h.must_arrive)
            if (received.count(row) == 0 && ++missing <= 5)
                ADD_FAILURE() << "row lost in a cut: " << testing::PrintToString(row);
        EXPECT_EQ(missing, 0) << "of " << h.must_arrive.size() << " rows that left the history";
        EXPECT_FALSE(h.seen.empty());
        int duplicates = 0;
        for (int n : resent)
            duplicates += n;
        std::printf("%s: %zu rows seen, %zu received (%zu distinct), %d received twice or more over %zu cuts "
                    "(at most %d after one cut) in %lld s",
                    h.name, h.seen.size(), received_rows.size(), received.size(), duplicates, cuts.size(),
                    *std::max_element(resent.begin(), resent.end()), static_cast<long long>(ran));
        if (std::string(h.table) == "VEHICLEDATA")
            std::printf("; newest committed row at most %lld s older than a cut", h.largest_loss_s);
        std::printf("\n");
    }
    std::printf("torn cuts: %llu unsynced pages kept, %llu lost, %llu never-synced names dropped\n",
                static_cast<unsigned long long>(tear_.pages_kept), static_cast<unsigned long long>(tear_.pages_lost),
                static_cast<unsigned long long>(tear_.names_dropped));
    board.stop();
}

} // namespace
