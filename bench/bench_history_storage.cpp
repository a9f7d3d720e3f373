// What the histories cost the flash at the demo's load: the BLE scanner (35
// beacons, a window every 15 s) and the GPS daemon (a row every 5 s) run on
// the stand-ins for a few minutes with the uploader and a local broker, their
// histories in a directory of a real filesystem, the flash library preloaded
// to count what reaches the files. For each sensor it prints rows stored,
// bytes written per row to the database, its WAL and its shared-memory index,
// syncs per row, the projected MiB a day and the daemon's CPU per row.
//
// Beside them, the baseline: the same inserts and deletes, in the order the
// daemons made them, replayed by a minimal program (this one, re-run with the
// library preloaded) as one synced transaction per row in a file with
// SQLite's default 4 KiB pages, which is how the histories were kept before.
// The replay is also run with the storage policy and the daemons' grouping,
// so that the CPU of storage alone compares like with like.
//
// The shared-memory index is mapped, not written: the kernel writes its dirty
// pages back about every 30 s (dirty_expire_centisecs 3000, the default), so
// the 4 KiB pages that changed between two looks 30 s apart are charged as
// written, for the daemons' run. Figures only; nothing passes or fails.
//
// Then the files at their limit: writes while full and offline, and the
// bytes of one compaction (--limits runs this part alone).
//
// QUORIN_BENCH_STORAGE_SECONDS sets the length of the run (default 180).
#include "broker.h"
#include "flash_state.h"
#include "gpio_board.h"
#include "history_storage.h"
#include "proc_cpu.h"
#include "process.h"
#include "test_root.h"

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int bench_seconds()
{
    const char *text = std::getenv("QUORIN_BENCH_STORAGE_SECONDS");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : 180;
}

struct Sensor {
    const char *name;  // "BLE", "vehicle"
    const char *file;
    const char *table;
    const char *create;
    int columns;       // without DBID
    std::string events;  // replay script: "I\t<values...>" and "D\t<dbid>" lines, "C" ends a group
    long long last_seen = 0;
    long long oldest = 0;
    std::vector<unsigned char> shm;
    uint64_t shm_written_back = 0;
    FlashCounters counts{};
    double cpu_s = 0;
    long long rows = 0;
};

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Notes the rows that appeared and the deletes since the last look, as a
// replay script: the rows of one look were committed together or close.
void look(const std::string &dir, Sensor &s)
{
    sqlite3 *db = nullptr;
    const std::string path = dir + "/" + s.file;
    if (access(path.c_str(), F_OK) != 0 ||
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt *stmt = nullptr;
    const std::string oldest = std::string("SELECT MIN(DBID) FROM ") + s.table;
    if (sqlite3_prepare_v2(db, oldest.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
        const long long min = sqlite3_column_int64(stmt, 0);
        if (min > s.oldest + 1 && s.oldest > 0)
            s.events += "D\t" + std::to_string(min - 1) + "\n";
        s.oldest = std::max(s.oldest, min - 1);
    }
    sqlite3_finalize(stmt);
    const std::string rows = std::string("SELECT * FROM ") + s.table + " WHERE DBID > " + std::to_string(s.last_seen) +
                             " ORDER BY DBID";
    bool any = false;
    if (sqlite3_prepare_v2(db, rows.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            s.events += "I";
            for (int i = 0; i < s.columns; ++i) {
                const unsigned char *text = sqlite3_column_text(stmt, i);
                s.events += "\t";
                s.events += text != nullptr ? reinterpret_cast<const char *>(text) : "";
            }
            s.events += "\n";
            s.last_seen = sqlite3_column_int64(stmt, s.columns);
            any = true;
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    if (any)
        s.events += "C\n";
}

// Pages of the mapped index that changed since the last look.
void look_at_index(const std::string &dir, Sensor &s)
{
    const std::string now = read_all(dir + "/" + s.file + "-shm");
    for (size_t at = 0; at < now.size(); at += 4096) {
        const size_t len = std::min<size_t>(4096, now.size() - at);
        if (at + len > s.shm.size() || std::memcmp(now.data() + at, s.shm.data() + at, len) != 0)
            s.shm_written_back += len;
    }
    s.shm.assign(now.begin(), now.end());
}

void begin_group(sqlite3 *db)
{
    if (sqlite3_get_autocommit(db) != 0)
        sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
}

void commit_group(sqlite3 *db)
{
    if (sqlite3_get_autocommit(db) == 0)
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
}

// --replay <file> <events> <baseline|policy>: the minimal program.
int replay(const char *file, const char *events, const char *mode)
{
    const bool baseline = std::strcmp(mode, "baseline") == 0;
    std::ifstream in(events);
    std::string create, table;
    std::getline(in, create);
    std::getline(in, table);
    sqlite3 *db = nullptr;
    if (sqlite3_open(file, &db) != SQLITE_OK)
        return 1;
    if (!baseline && history_storage_apply(db, 0) != 0)
        return 1;
    sqlite3_exec(db, baseline ? "PRAGMA synchronous=FULL;" : "", nullptr, nullptr, nullptr);
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return 1;
    sqlite3_stmt *insert = nullptr;
    int columns = 0;
    std::string line;
    long long rows = 0;
    while (std::getline(in, line)) {
        if (line == "C") {
            if (!baseline)
                commit_group(db);
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        if (fields[0] == "D") {
            commit_group(db);
            const std::string sql = "DELETE FROM " + table + " WHERE DBID <= " + fields[1];
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
            continue;
        }
        if (insert == nullptr) {
            columns = static_cast<int>(fields.size()) - 1;
            std::string sql = "INSERT INTO " + table + " VALUES (";
            for (int i = 0; i <= columns; ++i)
                sql += i == 0 ? "?" : ",?";
            sql += ")";
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK)
                return 1;
        }
        if (!baseline)
            begin_group(db);
        for (int i = 1; i <= columns && i < static_cast<int>(fields.size()); ++i)
            sqlite3_bind_text(insert, i, fields[static_cast<size_t>(i)].c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        ++rows;
    }
    commit_group(db);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("%lld %.6f\n", rows, cpu);
    return 0;
}

// --limit <file> <old|new> <full|half|tenth>: a BLE history of 10 MiB, then
// either ten cycles at the limit with nothing to prune (the broker out of
// reach) or one compaction after the oldest half (tenth) was pruned, the bytes of
// those alone counted. "old" is how the daemons kept the file before: no
// auto-vacuum, "VACUUM;" every cycle at the limit (its temporary copy in the
// system's temporary directory, not counted here). "new" is history_storage:
// incremental vacuum, compaction only when it brings the file below the
// limit. Prints: db bytes, WAL bytes, syncs, file bytes before, after.
constexpr long long kLimitBytes = 10LL * 1048576;
constexpr int kLimitCycles = 10;

int limit_run(const char *file, const char *mode, const char *what)
{
    const bool old = std::strcmp(mode, "old") == 0;
    sqlite3 *db = nullptr;
    if (sqlite3_open(file, &db) != SQLITE_OK)
        return 1;
    if (old) {
        if (sqlite3_exec(db, "PRAGMA page_size=512;PRAGMA auto_vacuum=NONE;PRAGMA synchronous=FULL;", nullptr,
                         nullptr, nullptr) != SQLITE_OK)
            return 1;
    } else {
        history_storage_temp_beside(file);
        if (history_storage_apply(db, 0) != 0)
            return 1;
    }
    const char *create = "CREATE TABLE IF NOT EXISTS BLE(DT varchar, MAC varchar, RSSI INT, PAYLOAD varchar, GPS "
                         "varchar, GLOCK INT, SPEED INT, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);";
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, create, nullptr, nullptr, nullptr) != SQLITE_OK)
        return 1;
    long long rows = 0;
    for (;;) {
        sqlite3_exec(db,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) INSERT INTO BLE "
                     "SELECT '2024-01-01 00:00:00', hex(randomblob(6)), -50, hex(randomblob(31)), "
                     "'48.117300,11.516667', 3, 54, 0, NULL FROM n;",
                     nullptr, nullptr, nullptr);
        rows += 1000;
        sqlite3_stmt *stmt = nullptr;
        long long bytes = 0;
        if (sqlite3_prepare_v2(db, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size", -1, &stmt,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            bytes = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        if (bytes >= kLimitBytes)
            break;
    }
    sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    auto file_bytes = [&] {
        struct stat info;
        return stat(file, &info) == 0 ? static_cast<long long>(info.st_size) : -1;
    };
    const bool compact_once = std::strcmp(what, "full") != 0;
    if (compact_once) {
        const long long pruned = std::strcmp(what, "half") == 0 ? rows / 2 : rows / 10;
        const std::string prune = "DELETE FROM BLE WHERE DBID <= " + std::to_string(pruned);
        sqlite3_exec(db, prune.c_str(), nullptr, nullptr, nullptr);
        sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    const long long before = file_bytes();
    FlashCounters start{}, end{};
    const char *counts = std::getenv("QUORIN_FLASH_COUNTS");
    read_flash_counters(counts, start);
    char error[256];
    if (compact_once) {
        if (old)
            sqlite3_exec(db, "VACUUM;", nullptr, nullptr, nullptr);
        else
            history_compact(db, error, sizeof error);
    } else {
        for (int cycle = 0; cycle < kLimitCycles; ++cycle) {
            // What each cycle at the limit does, the upload cursor at 0.
            sqlite3_exec(db, "DELETE FROM BLE WHERE DBID <= 0", nullptr, nullptr, nullptr);
            if (old) {
                sqlite3_exec(db, "VACUUM;", nullptr, nullptr, nullptr);
                sqlite3_close(db);
                db = nullptr;
                sqlite3_open(file, &db);
                sqlite3_exec(db, "PRAGMA synchronous=FULL;PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
                sqlite3_exec(db, create, nullptr, nullptr, nullptr);
            } else {
                HistorySpace space;
                if (history_space(db, space, 0) == 0 &&
                    history_compaction_frees_enough(space, static_cast<uint32_t>(kLimitBytes / 1048576)))
                    history_compact(db, error, sizeof error);
            }
        }
    }
    read_flash_counters(counts, end);
    const long long after = file_bytes();
    sqlite3_close(db);
    std::printf("%llu %llu %llu %lld %lld\n",
                static_cast<unsigned long long>(end.bytes[flash_database] - start.bytes[flash_database]),
                static_cast<unsigned long long>(end.bytes[flash_wal] - start.bytes[flash_wal]),
                static_cast<unsigned long long>(end.syncs[flash_database] + end.syncs[flash_wal] -
                                                start.syncs[flash_database] - start.syncs[flash_wal]),
                before, after);
    return 0;
}

struct LimitFigures {
    unsigned long long db = 0, wal = 0, syncs = 0;
    long long before = 0, after = 0;
};

LimitFigures limit_figures(const std::string &self, const std::string &dir, const char *mode, const char *what)
{
    LimitFigures f;
    const std::string flash = dir + "/limit-" + mode + "-" + what;
    make_dirs(flash);
    const std::string counts = flash + ".counts";
    ProcessOptions options;
    options.emulated = false;
    options.env = {{"LD_PRELOAD", build_dir() + "/sim/flash/libquorin_flash.so"},
                   {"QUORIN_FLASH_DIR", flash},
                   {"QUORIN_FLASH_COUNTS", counts}};
    Process child;
    if (child.start(self, {"--limit", flash + "/sensor1.db", mode, what}, options) != 0 || child.wait_exit(600s) != 0)
        return f;
    std::istringstream out(child.output());
    out >> f.db >> f.wal >> f.syncs >> f.before >> f.after;
    return f;
}

void print_limits(const std::string &self, const std::string &dir)
{
    std::printf("\nat the limit (10 MiB of BLE rows, counted at the file layer):\n");
    for (const char *mode : {"old", "new"}) {
        const LimitFigures full = limit_figures(self, dir, mode, "full");
        const double per_cycle = static_cast<double>(full.db + full.wal) / kLimitCycles;
        // Shipped periods: a scan cycle every 15 s, a vehicle row every 5 s.
        std::printf("  %s, full and offline: %.0f B per cycle (%.1f syncs)%s: %.1f MiB/h at SR_S1 15, %.1f MiB/h at "
                    "SR_S2 5\n",
                    mode, per_cycle, static_cast<double>(full.syncs) / kLimitCycles,
                    std::strcmp(mode, "old") == 0 ? " plus a temporary copy of the file in RAM" : "",
                    per_cycle * 240 / 1048576.0, per_cycle * 720 / 1048576.0);
        for (const char *part : {"half", "tenth"}) {
            const LimitFigures f = limit_figures(self, dir, mode, part);
            std::printf("  %s, one compaction after pruning a %s: %.2f MiB written (db %.2f, WAL %.2f), file %.2f -> "
                        "%.2f MiB\n",
                        mode, part, static_cast<double>(f.db + f.wal) / 1048576.0,
                        static_cast<double>(f.db) / 1048576.0, static_cast<double>(f.wal) / 1048576.0,
                        static_cast<double>(f.before) / 1048576.0, static_cast<double>(f.after) / 1048576.0);
        }
    }
}

struct Figures {
    long long rows = 0;
    FlashCounters counts{};
    uint64_t shm_back = 0;
    double cpu_s = 0;
};

Figures replay_run(const std::string &self, const std::string &dir, const Sensor &s, const char *mode)
{
    Figures f;
    const std::string events = dir + "/" + s.name + ".events";
    std::ofstream(events) << s.create << "\n" << s.table << "\n" << s.events;
    const std::string flash = dir + "/replay-" + mode;
    make_dirs(flash);
    const std::string file = flash + "/" + s.file;
    for (const char *suffix : {"", "-wal", "-shm"})
        unlink((file + suffix).c_str());
    const std::string counts = flash + "/" + s.name + ".counts";
    unlink(counts.c_str());
    ProcessOptions options;
    options.emulated = false;
    options.env = {{"LD_PRELOAD", build_dir() + "/sim/flash/libquorin_flash.so"},
                   {"QUORIN_FLASH_DIR", flash},
                   {"QUORIN_FLASH_COUNTS", counts}};
    Process child;
    if (child.start(self, {"--replay", file, events, mode}, options) != 0 || child.wait_exit(600s) != 0)
        return f;
    std::istringstream out(child.output());
    out >> f.rows >> f.cpu_s;
    read_flash_counters(counts, f.counts);
    return f;
}

uint64_t written(const FlashCounters &c)
{
    return c.bytes[flash_database] + c.bytes[flash_wal] + c.bytes[flash_shm] + c.bytes[flash_other];
}

// Every `from` in `text` replaced by `to`.
void replace_all(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The shipped configurations in `root`, with both histories in `flash`
// (short: a configured history path holds at most 49 characters) and, when
// `broker_port` is not 0, the uploader pointed at that broker.
void write_shipped_configs(const TestRoot &root, const std::string &flash, int broker_port)
{
    std::string config = read_file(source_dir() + "/packaging/openwrt/files/sorviklite_config");
    replace_all(config, "'/tmp/sensor1.db'", "'" + flash + "/sensor1.db'");
    replace_all(config, "'/tmp/sensor2.db'", "'" + flash + "/sensor2.db'");
    if (broker_port != 0)
        replace_all(config, "mqtt_server_port '1883'", "mqtt_server_port '" + std::to_string(broker_port) + "'");
    root.write_config("sorviklite_config", config);
    root.write_config("sorvikv1-vehicle_config",
                      read_file(source_dir() + "/packaging/openwrt/files/sorvikv1-vehicle_config"));
}

// What the sensor daemons run beside: the GPIO board stand-in, the GPS
// feeder on the serial line, and the peer that records their signals.
struct Surroundings {
    GpioBoard board;
    Process feeder;
    Process peer;

    explicit Surroundings(const TestRoot &root) : board(root.path())
    {
        gpio_board_layout(root.path(), {14, 48, 63});
        board.start();
        feeder.start(built_program("sim/gps_feeder/gps_feeder"),
                     {"--link", root.at("/dev/ttyS1"), "--speed", "54", "--course", "72"});
        feeder.wait_for_output("gps_feeder: ready", 10s);
        peer.start(built_program("sim/signal_recorder/signal_recorder"), {root.at("/signals.log")});
    }
};

// A daemon's options: the files in `flash` counted into `counts` by the
// flash stand-in, which `preload` names (after the controller stand-in, for
// the scanner).
ProcessOptions flash_counted(const TestRoot &root, const std::string &flash, const std::string &preload,
                             const std::string &counts)
{
    ProcessOptions o;
    o.emulated = false;
    o.env = {{"QUORIN_ROOT", root.path()},
             {"LD_PRELOAD", preload},
             {"QUORIN_FLASH_DIR", flash},
             {"QUORIN_FLASH_COUNTS", counts},
             {"QUORIN_HCI_SCENARIO", source_dir() + "/sim/scenarios/demo-beacons.scenario"}};
    o.path_prefix = {root.bin()};
    o.cwd = root.path();
    return o;
}

std::string flash_lib() { return build_dir() + "/sim/flash/libquorin_flash.so"; }
std::string scanner_preload() { return build_dir() + "/sim/hci/libquorin_hci.so:" + flash_lib(); }

// Both sensor daemons as shipped (10 MiB limits, SR_S1 15, SR_S2 5) with
// histories already full and no uploader: what their files take an hour
// while the vehicle stands where the broker cannot be reached.
void print_full_offline(int seconds)
{
    TestRoot root;
    const std::string flash = root.at("/flash");
    make_dirs(flash);
    for (const char *tool : {"hciconfig", "ifup", "ifconfig", "ping"})
        root.install_tool(tool);
    write_shipped_configs(root, flash, 0);
    // Files made as the daemons make them, filled past 10 MiB.
    const char *fill[2][2] = {
        {"sensor1.db", "CREATE TABLE IF NOT EXISTS BLE(DT varchar, MAC varchar, RSSI INT, PAYLOAD varchar, GPS varchar, "
                       "GLOCK INT, SPEED INT, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60000) INSERT INTO "
                       "BLE SELECT '2024-01-01 00:00:00', hex(randomblob(6)), -50, hex(randomblob(31)), "
                       "'48.117300,11.516667', 3, 54, 0, NULL FROM n;"},
        {"sensor2.db", "CREATE TABLE IF NOT EXISTS VEHICLEDATA(DT varchar, ALTITUDE INT, SPEED INT, GPS varchar, "
                       "GLOCK INT, COG varchar,DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 160000) INSERT INTO "
                       "VEHICLEDATA SELECT '2024-01-01 00:00:00', 545, 54, '48.117300,11.516667', 3, '72.00', 0, "
                       "NULL FROM n;"},
    };
    for (const auto &f : fill) {
        sqlite3 *db = nullptr;
        sqlite3_open((flash + "/" + f[0]).c_str(), &db);
        history_storage_apply(db, 0);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
        sqlite3_exec(db, f[1], nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    Surroundings around(root);
    const std::string pid = std::to_string(around.peer.pid());
    const std::string ble_counts = root.at("/ble.counts"), gps_counts = root.at("/gps.counts");
    Process ble, gps;
    ble.start(built_program("ble_handler"), {pid}, flash_counted(root, flash, scanner_preload(), ble_counts));
    gps.start(built_program("gps_handler"), {pid}, flash_counted(root, flash, flash_lib(), gps_counts));
    // The start-up writes (journal mode, the first checkpoint) are not the
    // episode's: counting starts once both have settled.
    std::this_thread::sleep_for(20s);
    FlashCounters start[2], end[2];
    read_flash_counters(ble_counts, start[0]);
    read_flash_counters(gps_counts, start[1]);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    read_flash_counters(ble_counts, end[0]);
    read_flash_counters(gps_counts, end[1]);
    const bool running = ble.running() && gps.running();
    for (Process *p : {&ble, &gps}) {
        p->signal(SIGTERM);
        p->wait_exit(30s);
    }
    around.board.stop();
    const char *names[2] = {"BLE", "vehicle"};
    const Process *daemons[2] = {&ble, &gps};
    for (int i = 0; i < 2; ++i) {
        const double bytes = static_cast<double>(written(end[i]) - written(start[i]));
        struct stat info;
        const double mib = stat((flash + "/" + fill[i][0]).c_str(), &info) == 0
                               ? static_cast<double>(info.st_size) / 1048576.0
                               : 0;
        const bool reported = daemons[i]->output().find("History at its limit") != std::string::npos;
        std::printf("  %s daemon, full (%.1f MiB%s) and offline for %d s: %.0f B written, %.3f MiB/h%s\n", names[i],
                    mib, reported ? ", reported" : ", not reported", seconds, bytes, bytes * 3600.0 / seconds / 1048576.0,
                    running ? "" : " (a daemon ended)");
    }
}

uint64_t syncs(const FlashCounters &c)
{
    return c.syncs[flash_database] + c.syncs[flash_wal] + c.syncs[flash_other];
}

void print_row(const char *label, const Figures &f, double rows_per_day)
{
    if (f.rows <= 0) {
        std::printf("%-28s no rows\n", label);
        return;
    }
    const double rows = static_cast<double>(f.rows);
    const double per_row =
        static_cast<double>(written(f.counts) + f.shm_back) / rows;
    std::printf("%-28s %8lld %8.0f %8.0f %8.0f %8.0f %8.3f %10.1f %10.3f\n", label, f.rows,
                static_cast<double>(f.counts.bytes[flash_database]) / rows,
                static_cast<double>(f.counts.bytes[flash_wal]) / rows,
                static_cast<double>(f.counts.bytes[flash_shm] + f.shm_back) / rows, per_row,
                static_cast<double>(syncs(f.counts)) / rows, per_row * rows_per_day / 1048576.0,
                f.cpu_s * 1000.0 / rows);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--replay") == 0)
        return replay(argv[2], argv[3], argv[4]);
    if (argc == 5 && std::strcmp(argv[1], "--limit") == 0)
        return limit_run(argv[2], argv[3], argv[4]);
    if (argc == 2 && std::strcmp(argv[1], "--limits") == 0) {
        TestRoot root;
        print_limits(argv[0], root.path());
        print_full_offline(60);
        return 0;
    }

    TestRoot root;
    const std::string flash = root.at("/flash");
    make_dirs(flash);
    Broker broker(root.at("/broker"));
    if (broker.start() != 0) {
        std::printf("cannot start the broker\n%s", broker.log().c_str());
        return 1;
    }
    for (const char *tool : {"hciconfig", "ifup", "ifconfig", "ping"})
        root.install_tool(tool);
    root.set_tool_output("ifconfig", "3g-GSM    Link encap:Point-to-Point Protocol\n"
                                     "          inet addr:10.64.12.34  P-t-P:10.64.0.1  Mask:255.255.255.255\n");
    write_file(root.at("/etc/banner"), "Quorin vehicle gateway\nF037 2.4.1\nH037 SV1-B\n");
    write_shipped_configs(root, flash, broker.port());
    Surroundings around(root);

    Sensor sensors[2] = {
        {"BLE", "sensor1.db", "BLE",
         "CREATE TABLE IF NOT EXISTS BLE(DT varchar, MAC varchar, RSSI INT, PAYLOAD varchar, GPS varchar, "
         "GLOCK INT, SPEED INT, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);",
         8, {}, 0, 0, {}, 0, {}, 0, 0},
        {"vehicle", "sensor2.db", "VEHICLEDATA",
         "CREATE TABLE IF NOT EXISTS VEHICLEDATA(DT varchar, ALTITUDE INT, SPEED INT, GPS varchar, "
         "GLOCK INT, COG varchar,DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);",
         7, {}, 0, 0, {}, 0, {}, 0, 0},
    };
    const std::string pid = std::to_string(around.peer.pid());
    const std::string ble_counts = root.at("/ble.counts"), gps_counts = root.at("/gps.counts");
    Process ble, gps, post;
    ble.start(built_program("ble_handler"), {pid}, flash_counted(root, flash, scanner_preload(), ble_counts));
    gps.start(built_program("gps_handler"), {pid}, flash_counted(root, flash, flash_lib(), gps_counts));
    post.start(built_program("post_handler"), {pid, pid, pid},
               flash_counted(root, flash, flash_lib(), root.at("/post.counts")));

    const int seconds = bench_seconds();
    struct statfs fs;
    const bool ram = statfs(flash.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    std::printf("histories in %s (%s) for %d s: 35 beacons, SR_S1 15, SR_S2 5, uploads every 10 s\n", flash.c_str(),
                ram ? "tmpfs: syncs cost nothing here" : "a disk filesystem", seconds);
    std::fflush(stdout);
    const auto began = Clock::now();
    auto next_index_look = began;
    while (Clock::now() - began < std::chrono::seconds(seconds)) {
        for (Sensor &s : sensors)
            look(flash, s);
        if (Clock::now() >= next_index_look) {
            for (Sensor &s : sensors)
                look_at_index(flash, s);
            next_index_look += 30s;
        }
        std::this_thread::sleep_for(1s);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
    for (Sensor &s : sensors)
        look_at_index(flash, s);
    sensors[0].cpu_s = cpu_seconds_of(ble.pid());
    sensors[1].cpu_s = cpu_seconds_of(gps.pid());
    read_flash_counters(ble_counts, sensors[0].counts);
    read_flash_counters(gps_counts, sensors[1].counts);
    for (Process *p : {&ble, &gps, &post}) {
        p->signal(SIGTERM);
        p->wait_exit(30s);
    }
    around.board.stop();
    if (sensors[0].last_seen == 0 || sensors[1].last_seen == 0)
        std::printf("--- ble_handler\n%s\n--- gps_handler\n%s\n--- post_handler\n%s\n", ble.output().c_str(),
                    gps.output().c_str(), post.output().c_str());

    std::printf("%-28s %8s %8s %8s %8s %8s %8s %10s %10s\n", "", "rows", "db B/r", "wal B/r", "shm B/r", "B/row",
                "syncs/r", "MiB/day", "cpu ms/r");
    double total_day = 0, baseline_day = 0;
    for (Sensor &s : sensors) {
        s.rows = s.last_seen;
        const double rows_per_day = static_cast<double>(s.rows) * 86400.0 / elapsed;
        Figures daemon;
        daemon.rows = s.rows;
        daemon.counts = s.counts;
        daemon.shm_back = s.shm_written_back;
        daemon.cpu_s = s.cpu_s;
        print_row((std::string(s.name) + " daemon (whole)").c_str(), daemon, rows_per_day);
        const Figures grouped = replay_run(argv[0], root.path(), s, "policy");
        const Figures baseline = replay_run(argv[0], root.path(), s, "baseline");
        Figures shown = grouped;
        shown.shm_back = s.shm_written_back;
        print_row((std::string(s.name) + " replay, as stored").c_str(), shown, rows_per_day);
        shown = baseline;
        shown.shm_back = s.shm_written_back;
        print_row((std::string(s.name) + " replay, txn per row").c_str(), shown, rows_per_day);
        if (daemon.rows > 0) {
            total_day += static_cast<double>(written(daemon.counts) + daemon.shm_back) * 86400.0 / elapsed / 1048576.0;
            baseline_day += static_cast<double>(written(baseline.counts) + s.shm_written_back) / static_cast<double>(baseline.rows > 0 ? baseline.rows : 1) * rows_per_day / 1048576.0;
        }
    }
    std::printf("both histories: %.1f MiB/day as stored, %.1f MiB/day with a synced transaction per row\n", total_day,
                baseline_day);
    std::printf("(shm B/r includes the index pages the kernel writes back, looked at every 30 s)\n");
    print_limits(argv[0], root.path());
    print_full_offline(60);
    return 0;
}
