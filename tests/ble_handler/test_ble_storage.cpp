// The history file's housekeeping: deleting what the uploader has sent and
// compacting the file at its size limit.
#include "ble_fixture.h"

#include "db.h"

#include <csignal>
#include <sqlite3.h>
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

// A history file at its limit: no scanning, only compaction, until the
// uploader's cursor lets pruning make room.
TEST_F(BleScanner, FileAtTheLimitIsCompactedWithoutScanning)
{
    ble["PR_S1"] = "1";
    const int filled = 6000;
    ASSERT_TRUE(sql_exec(history(),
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
    // Several cycles pass without a row.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(sql_int(history(), "SELECT COUNT(*) FROM BLE"), filled);
    EXPECT_EQ(max_dbid(history()), filled);
    EXPECT_TRUE(daemon->running());

    write_cursor(filled);
    EXPECT_TRUE(eventually([&] { return max_dbid(history()) > filled; }, 30s)) << "scanning did not resume";
    ASSERT_EQ(db_size_mb(history().c_str(), size, 1), 0);
    EXPECT_LT(size, 1.0f);
    EXPECT_EQ(sql_int(history(), "SELECT COUNT(*) FROM BLE WHERE DBID <= " + std::to_string(filled)), 0);
    EXPECT_EQ(stop(), 0);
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
// before the window ends.
TEST_F(BleScanner, RowsOfALongWindowReachOtherConnectionsWithinTheBound)
{
    ble["SP_BT4_SD"] = "60";
    scenario = "device AA:BB:CC:DD:EE:FF rssi -59 interval 100\n"
               "device 01:02:03:04:05:06 rssi -61 interval 100 from 8000\n";
    start_scanning();
    const auto started = std::chrono::steady_clock::now();
    const auto visible = [&](const char *mac) {
        return sql_int(history(), std::string("SELECT COUNT(*) FROM BLE WHERE MAC='") + mac + "'", 0) > 0;
    };
    // 5 s after the first row, with room for a slow machine; the window
    // itself lasts a minute.
    EXPECT_TRUE(eventually([&] { return visible("AABBCCDDEEFF"); }, 15s));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + 8s + 15s -
                                                                            std::chrono::steady_clock::now());
    EXPECT_TRUE(eventually([&] { return visible("010203040506"); }, left))
        << "a row stored 8 s into the window waited for its end";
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
