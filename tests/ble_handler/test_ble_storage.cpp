// The history file's housekeeping: deleting what the uploader has sent and
// compacting the file at its size limit.
#include "ble_fixture.h"

#include "db.h"
#include "history_storage.h"
#include "scratch_mount.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <map>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

namespace {

long long max_dbid(const std::string &path) { return sql_int(path, "SELECT MAX(DBID) FROM BLE", 0); }
long long min_dbid(const std::string &path) { return sql_int(path, "SELECT MIN(DBID) FROM BLE", 0); }

TEST_F(BleScanner, PrunesUpToTheUploadCursor)
{
    write_cursor(0);
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n"
               "device 01:02:03:04:05:06 rssi -61 interval 100\n";
    start_scanning();
    ASSERT_TRUE(wait_for_rows(4, 60s));
    // Cursor 0 deletes nothing.
    EXPECT_EQ(min_dbid(history()), 1);
    const long long uploaded = max_dbid(history());
    write_cursor(uploaded);
    EXPECT_TRUE(eventually([&] { return min_dbid(history()) > uploaded; }, 30s));
    EXPECT_EQ(sql_int(history(), "SELECT COUNT(*) FROM BLE WHERE DBID <= " + std::to_string(uploaded)), 0);
    // Identifiers go on from where they were, never reused.
    EXPECT_GT(max_dbid(history()), uploaded);
    EXPECT_EQ(stop(), 0);
}

// Identifiers never go back: past 2^31 the cursor must still prune.
TEST_F(BleScanner, PrunesUpToACursorPastTwoToTheThirtyFirst)
{
    ASSERT_TRUE(sql_exec(history(), "CREATE TABLE IF NOT EXISTS BLE(DT varchar, MAC varchar, RSSI INT, PAYLOAD varchar, "
                                    "GPS varchar, GLOCK INT, SPEED INT, DOOR INT, DBID INTEGER PRIMARY KEY "
                                    "AUTOINCREMENT);"
                                    "INSERT INTO sqlite_sequence(name, seq) VALUES ('BLE', 2147483645);"));
    write_cursor(0);
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n"
               "device 01:02:03:04:05:06 rssi -61 interval 100\n";
    start_scanning();
    ASSERT_TRUE(eventually([&] { return max_dbid(history()) > 2147483649LL; }, 60s));
    const long long uploaded = max_dbid(history());
    write_cursor(uploaded);
    EXPECT_TRUE(eventually([&] { return min_dbid(history()) > uploaded; }, 30s));
    EXPECT_EQ(sql_int(history(), "SELECT COUNT(*) FROM BLE WHERE DBID <= " + std::to_string(uploaded)), 0);
    EXPECT_EQ(stop(), 0);
}

TEST_F(BleScanner, CursorWithoutItsRowIsReportedEveryCycle)
{
    write_cursor(0);
    ASSERT_TRUE(sql_exec(root.at("/tmp/sensor1_lastptr.db"), "DELETE FROM LastPtr"));
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n";
    start_scanning();
    const std::string lines = "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : SENSOR1 : Invalid Value of LASTDBID\n\r"
                              "QUORIN_ERROR : SENSOR1 : Cannot get Last Ptr value from database\n\r";
    EXPECT_TRUE(daemon->wait_for_output(lines, 30s, 2));
    EXPECT_EQ(min_dbid(history()), 1);
    EXPECT_EQ(stop(), 0);
}

// Last modification of a file in nanoseconds; -1 when it does not exist.
long long modified_ns(const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

// A history file at its limit while the broker is out of reach: no
// scanning, and not a byte written (nothing can be pruned, so a compaction
// would rewrite the file for nothing), until the uploader's cursor lets
// pruning make room; the file is then compacted and scanning resumes. The
// file is made without auto-vacuum, as the board's SQLite makes files.
TEST_F(BleScanner, FileAtTheLimitWritesNothingUntilPruningMakesRoom)
{
    ble["PR_S1"] = "1";
    const int filled = 6000;
    ASSERT_TRUE(sql_exec(history(),
                         "PRAGMA auto_vacuum=NONE;PRAGMA journal_mode=WAL;"
                         "CREATE TABLE IF NOT EXISTS BLE(DT varchar, MAC varchar, RSSI INT, PAYLOAD varchar, GPS "
                         "varchar, GLOCK INT, SPEED INT, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(filled) +
                             ") INSERT INTO BLE SELECT '2024-01-01 00:00:00', 'A0A0A0A0A0A0', -50, "
                             "hex(randomblob(31)) || hex(randomblob(31)) || hex(randomblob(31)), '0.0,0.0', 0, 0, 0, "
                             "NULL FROM n;"));
    float size = 0;
    ASSERT_EQ(db_size_mb(history().c_str(), size, 1), 0);
    ASSERT_GE(size, 1.0f);
    write_cursor(0);
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n";
    start_scanning();
    const std::string full_line = "QUORIN_ERROR : SENSOR1 : History at its limit of 1 MiB, new rows are not stored "
                                  "until uploaded rows are deleted\n\r";
    EXPECT_TRUE(daemon->wait_for_output(full_line, 30s));
    const long long db_before = modified_ns(history());
    const long long log_before = modified_ns(history() + "-wal");
    // Several cycles pass without a row or a write.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(sql_int(history(), "SELECT COUNT(*) FROM BLE"), filled);
    EXPECT_EQ(max_dbid(history()), filled);
    EXPECT_EQ(modified_ns(history()), db_before) << "the full file was written";
    EXPECT_EQ(modified_ns(history() + "-wal"), log_before) << "the full file's log was written";
    EXPECT_TRUE(daemon->running());

    write_cursor(filled);
    EXPECT_TRUE(eventually([&] { return max_dbid(history()) > filled; }, 30s)) << "scanning did not resume";
    ASSERT_EQ(db_size_mb(history().c_str(), size, 1), 0);
    EXPECT_LT(size, 1.0f);
    EXPECT_EQ(sql_int(history(), "SELECT COUNT(*) FROM BLE WHERE DBID <= " + std::to_string(filled)), 0);
    EXPECT_EQ(stop(), 0);
    const std::string out = daemon->output();
    EXPECT_EQ(out.find(full_line), out.rfind(full_line)) << out;
    EXPECT_NE(out.find("SENSOR1 : History below its limit, rows stored again\n\r"), std::string::npos) << out;
    EXPECT_EQ(sql_rows(history(), "PRAGMA integrity_check"), SqlRows{{"ok"}});
}

// Seconds between the rows of consecutive windows, the largest.
long long largest_gap_s(const std::string &path)
{
    const SqlRows rows = sql_rows(path, "SELECT DT FROM BLE ORDER BY DBID");
    long long largest = 0;
    for (size_t i = 1; i < rows.size(); ++i)
        largest = std::max(largest, local_text_to_epoch(rows[i][0]) - local_text_to_epoch(rows[i - 1][0]));
    return largest;
}

// The history's disk fills up for several seconds and is freed: the rows of
// the windows in between are kept and written once the disk takes them, and
// the scanner goes on.
TEST_F(BleScanner, FullDiskLosesNoRowAndStopsNothing)
{
    ScratchMount mounts;
    const std::string dir = root.at("/disk");
    const std::string why = mounts.tmpfs(dir, 1024);
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string path = dir + "/s1.db";
    ble["database_sensor1"] = path;
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n";
    start_scanning();
    const auto count = [&] { return sql_int(path, "SELECT COUNT(*) FROM BLE", 0); };
    ASSERT_TRUE(eventually([&] { return count() >= 2; }, 30s));
    ASSERT_GT(fill_up(dir + "/filler"), 0);
    EXPECT_TRUE(daemon->wait_for_output("Cannot write rows to the history", 30s));
    std::this_thread::sleep_for(8s);
    const long long while_full = count();
    ASSERT_EQ(unlink((dir + "/filler").c_str()), 0);
    EXPECT_TRUE(daemon->wait_for_output("SENSOR1 : Rows written to the history again\n\r", 30s));
    ASSERT_TRUE(eventually([&] { return count() >= while_full + 4; }, 30s));
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(stop(), 0);
    // A window of 2 s every cycle, one row each; without the kept rows the
    // full seconds would be a gap.
    EXPECT_LE(largest_gap_s(path), 4) << daemon->output();
    EXPECT_EQ(daemon->output().find("rows dropped"), std::string::npos) << daemon->output();
    EXPECT_EQ(sql_rows(path, "PRAGMA integrity_check"), SqlRows{{"ok"}});
}

// A read-only history directory at start-up: reported with the reason, and
// retried on the scanner's budget of restarts; made writable in time, the
// history opens and scanning goes on without an exit.
TEST_F(BleScanner, ReadOnlyDirectoryIsRetriedOnTheRestartBudget)
{
    ScratchMount mounts;
    const std::string dir = root.at("/ro");
    const std::string why = mounts.bind_read_only(dir);
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string path = dir + "/s1.db";
    ble["database_sensor1"] = path;
    // Restarts pause for their real length (about 3 s each).
    delay_percent = 100;
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n";
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(daemon->wait_for_output("QUORIN_ERROR : SENSOR1 : Cannot create sensor database\n\r", 30s))
        << daemon->output();
    EXPECT_TRUE(daemon->running());
    ASSERT_EQ(mounts.make_writable(dir), "");
    EXPECT_TRUE(eventually([&] { return sql_int(path, "SELECT COUNT(*) FROM BLE", 0) >= 1; }, 30s))
        << daemon->output();
    EXPECT_EQ(stop(), 0);
    EXPECT_EQ(daemon->output().find("Software Retries done"), std::string::npos) << daemon->output();
}

// The uploader and a technician's sqlite3 lock the history for moments of
// their own; a report that arrives meanwhile waits for the lock instead of
// being dropped.
TEST_F(BleScanner, ShortLocksByAnotherProcessAreWaitedOut)
{
    ble["SP_BT4_SD"] = "1";
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n";
    start_scanning();
    ASSERT_TRUE(wait_for_rows(1, 30s));
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(history().c_str(), &db), SQLITE_OK);
    DbHandle holder(db);
    sqlite3_busy_timeout(db, 5000);
    const long long before = sql_int(history(), "SELECT COUNT(*) FROM BLE", 0);
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < began + 8s) {
        ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::this_thread::sleep_for(300ms);
        ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        std::this_thread::sleep_for(50ms);
    }
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    holder.reset();
    EXPECT_EQ(stop(), 0);
    // A window of one second at least every two; locked out, most of them
    // would store nothing.
    EXPECT_GE(sql_int(history(), "SELECT COUNT(*) FROM BLE", 0) - before, seconds / 2 - 1);
    EXPECT_EQ(daemon->output().find("QUORIN_ERROR"), std::string::npos) << daemon->output();
}

// Rows are committed in groups, yet a row stored in the middle of a long
// window reaches other connections (the uploader) within the 5 s bound, long
// before the window ends: no later than the bound after the second its time
// names (the time is cut to whole seconds, hence one more).
TEST_F(BleScanner, RowsOfALongWindowReachOtherConnectionsWithinTheBound)
{
    ble["SP_BT4_SD"] = "60";
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n"
               "device 01:02:03:04:05:06 rssi -61 interval 100 from 8000\n";
    start_scanning();
    std::map<std::string, long long> delay_s;
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (delay_s.size() < 2 && std::chrono::steady_clock::now() < until) {
        for (const char *mac : {"AABBCCDDEEFF", "010203040506"}) {
            if (delay_s.count(mac) != 0)
                continue;
            const SqlRows rows = sql_rows(history(), std::string("SELECT DT FROM BLE WHERE MAC='") + mac + "'");
            if (!rows.empty())
                delay_s[mac] = static_cast<long long>(std::time(nullptr)) - local_text_to_epoch(rows[0][0]);
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(delay_s.size(), 2u) << "a row stored 8 s into the window waited for its end";
    for (const auto &d : delay_s)
        EXPECT_LE(d.second, static_cast<long long>(kHistorySyncBoundS) + 1) << d.first;
    EXPECT_EQ(stop(), 0);
}

// A stop in the middle of a window commits the rows stored so far.
TEST_F(BleScanner, StopCommitsThePendingRows)
{
    ble["SP_BT4_SD"] = "60";
    scenario = "burst at 0 devices 40 first 40:00:00:00:00:00 rssi -66 pack 4\n";
    int runs = 0;
    for (const int sig : {SIGTERM, SIGINT}) {
        if (file_exists(history())) {
            ASSERT_TRUE(sql_exec(history(), "DELETE FROM BLE"));
        }
        ASSERT_EQ(start(), 0);
        ASSERT_TRUE(wait_for_log("scenario start", 30s, ++runs));
        std::this_thread::sleep_for(1s);
        daemon->signal(sig);
        EXPECT_EQ(daemon->wait_exit(20s), 0) << sig;
        EXPECT_EQ(sql_int(history(), "SELECT COUNT(*) FROM BLE", 0), 40) << sig;
    }
}

} // namespace
