// The history_logger of gps_handler run as a process: rows at whole
// multiples of the sensing rate, pruning up to the uploader's cursor, the
// compaction regime at the size limit, and sensor 2 disabled.
#include "gps_run.h"
#include "scratch_mount.h"
#include "sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const char kHistoryTable[] =
    "CREATE TABLE IF NOT EXISTS VEHICLEDATA(DT varchar, ALTITUDE INT, SPEED INT, GPS varchar, GLOCK INT, "
    "COG varchar,DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);";

const char kCursorTable[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS LastPtr(LASTDBID INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"
    "INSERT OR IGNORE INTO LastPtr VALUES (0,1);";

long long history_count(const GpsRun &run, const std::string &where = "")
{
    return sql_int(run.history_path(), "SELECT COUNT(*) FROM VEHICLEDATA" + where);
}

long long file_size(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

TEST(GpsHistory, RowsAtWholeMultiplesOfTheSensingRate)
{
    GpsRun run;
    run.configure({{"EN_S2", "1"}, {"SR_S2", "2"}, {"PR_S2", "5"}, {"database_sensor2", run.history_path()}});
    ASSERT_TRUE(run.start_feeder(still_route("-33.85,151.2", "12.5")));
    ASSERT_TRUE(run.start_daemon());
    ASSERT_TRUE(eventually([&] { return history_count(run) >= 5; }, kPatience));
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
    const SqlRows rows = sql_rows(run.history_path(), "SELECT DT, ALTITUDE, SPEED, GPS, GLOCK, COG, DOOR, DBID FROM "
                                                      "VEHICLEDATA ORDER BY DBID");
    ASSERT_GE(rows.size(), 5u);
    EXPECT_EQ(rows[0][7], "1");
    // The first row comes at once; the rest on even seconds. Under load a
    // row may slip by a second once.
    int off_phase = 0;
    for (size_t i = 1; i < rows.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(rows[i]));
        const long long at = utc_seconds(rows[i][0]);
        off_phase += at % 2 != 0;
        EXPECT_GT(at, utc_seconds(rows[i - 1][0]));
        EXPECT_EQ(rows[i][7], std::to_string(i + 1));
    }
    EXPECT_LE(off_phase, 1);
    // Rows carry the state: the reset texts until the first cycle, then the route's.
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::PrintToString(row));
        EXPECT_TRUE(row[3] == "0.000000,0.000000" || row[3] == "-33.849998,151.199997");
        EXPECT_EQ(row[6], "0");
    }
    const auto &last = rows.back();
    EXPECT_EQ(std::vector<std::string>(last.begin() + 1, last.begin() + 7),
              (std::vector<std::string>{"12", "0", "-33.849998,151.199997", "3", "54.70", "0"}));
    EXPECT_EQ(run.daemon.output().find("QUORIN_ERROR"), std::string::npos) << run.daemon.output();
}

TEST(GpsHistory, UploadedRowsArePrunedUpToTheCursor)
{
    GpsRun run;
    run.configure("1", "1", "5");
    // The uploader's file exists but has no cursor table yet.
    ASSERT_TRUE(sql_exec(run.cursor_path(), "PRAGMA journal_mode=WAL; CREATE TABLE Other(x);"));
    ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
    ASSERT_TRUE(run.start_daemon());
    ASSERT_TRUE(run.daemon.wait_for_output("QUORIN_ERROR : SENSOR2 : Cannot get Last Ptr value from database\n\r",
                                           kPatience, 2));
    const std::string out = run.daemon.output();
    EXPECT_NE(out.find("QUORIN_ERROR : SENSOR2 : Failed to read value from LastPtr\n\r"), std::string::npos) << out;
    ASSERT_TRUE(eventually([&] { return history_count(run) >= 3; }, kPatience));

    // LASTDBID 0 deletes nothing.
    ASSERT_TRUE(sql_exec(run.cursor_path(), kCursorTable));
    ASSERT_TRUE(eventually([&] { return history_count(run) >= 5; }, kPatience));
    EXPECT_EQ(sql_int(run.history_path(), "SELECT MIN(DBID) FROM VEHICLEDATA"), 1);

    ASSERT_TRUE(sql_exec(run.cursor_path(), "UPDATE LastPtr SET LASTDBID=3 WHERE DBID=1"));
    EXPECT_TRUE(eventually([&] { return history_count(run, " WHERE DBID <= 3") == 0; }, kPatience));
    EXPECT_GE(history_count(run, " WHERE DBID > 3"), 1);

    // Beyond every stored row: all go, and identifiers are never reused.
    const long long highest = sql_int(run.history_path(), "SELECT MAX(DBID) FROM VEHICLEDATA");
    ASSERT_TRUE(sql_exec(run.cursor_path(), "UPDATE LastPtr SET LASTDBID=4000000000 WHERE DBID=1"));
    EXPECT_TRUE(eventually([&] { return history_count(run, " WHERE DBID <= " + std::to_string(highest)) == 0; },
                           kPatience));
    ASSERT_TRUE(sql_exec(run.cursor_path(), "UPDATE LastPtr SET LASTDBID=0 WHERE DBID=1"));
    EXPECT_TRUE(eventually([&] { return history_count(run) >= 1; }, kPatience));
    EXPECT_GT(sql_int(run.history_path(), "SELECT MIN(DBID) FROM VEHICLEDATA"), highest);
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
    EXPECT_EQ(run.daemon.output().find("Database cannot be closed"), std::string::npos);
}

// Identifiers never go back: past 2^31 the cursor must still prune, and
// rows above it must stay.
TEST(GpsHistory, PrunesUpToACursorPastTwoToTheThirtyFirst)
{
    GpsRun run;
    run.configure("1", "1", "5");
    ASSERT_TRUE(sql_exec(run.history_path(),
                         std::string(kHistoryTable) + "INSERT INTO sqlite_sequence(name, seq) VALUES ('VEHICLEDATA', "
                                                      "2147483645);"));
    ASSERT_TRUE(sql_exec(run.cursor_path(), kCursorTable));
    ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
    ASSERT_TRUE(run.start_daemon());
    ASSERT_TRUE(eventually([&] { return history_count(run, " WHERE DBID > 2147483649") >= 1; }, kPatience));
    const long long uploaded = sql_int(run.history_path(), "SELECT MAX(DBID) FROM VEHICLEDATA");
    ASSERT_TRUE(sql_exec(run.cursor_path(), "UPDATE LastPtr SET LASTDBID=" + std::to_string(uploaded) + " WHERE DBID=1"));
    EXPECT_TRUE(eventually([&] { return history_count(run, " WHERE DBID <= " + std::to_string(uploaded)) == 0; },
                           kPatience));
    EXPECT_TRUE(eventually([&] { return history_count(run) >= 1; }, kPatience));
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
}

// A history file of `rows` rows padded with `text_size` characters each,
// made without auto-vacuum as files made before incremental vacuum are (and
// as the board's SQLite makes them by default).
void fill_history(const GpsRun &run, int rows, size_t text_size, const char *auto_vacuum = "NONE")
{
    std::string sql = std::string("PRAGMA auto_vacuum=") + auto_vacuum + ";PRAGMA journal_mode=WAL;" + kHistoryTable +
                      "BEGIN;";
    for (int i = 0; i < rows; ++i)
        sql += "INSERT INTO VEHICLEDATA VALUES ('" + std::string(text_size, 'd') + "',1,2,'3.0,4.0',3,'5.00',0,NULL);";
    sql += "COMMIT;";
    ASSERT_TRUE(sql_exec(run.history_path(), sql));
}

// Last modification of a file in nanoseconds; -1 when it does not exist.
long long modified_ns(const std::string &path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return -1;
    return static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
}

// A file at its limit whose rows were deleted (pruned) is compacted before
// any row is added, whether it was made for incremental vacuum or before.
TEST(GpsHistory, FileAtTheLimitIsCompactedBeforeRowsAreAdded)
{
    for (const char *mode : {"NONE", "INCREMENTAL"}) {
        SCOPED_TRACE(mode);
        GpsRun run;
        run.configure({{"EN_S2", "1"}, {"SR_S2", "1"}, {"PR_S2", "1"}, {"database_sensor2", run.history_path()}});
        fill_history(run, 1100, 1000, mode);
        ASSERT_TRUE(sql_exec(run.history_path(), "DELETE FROM VEHICLEDATA WHERE DBID > 3"));
        ASSERT_GE(file_size(run.history_path()), 1048576);
        ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
        ASSERT_TRUE(run.start_daemon());
        EXPECT_TRUE(eventually([&] { return history_count(run) > 3; }, kPatience));
        EXPECT_LT(file_size(run.history_path()), 1048576);
        EXPECT_EQ(sql_int(run.history_path(), "PRAGMA auto_vacuum"), 2);
        EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
        EXPECT_EQ(run.daemon.output().find("QUORIN_ERROR"), std::string::npos) << run.daemon.output();
        EXPECT_EQ(sql_rows(run.history_path(), "PRAGMA integrity_check"), SqlRows{{"ok"}});
    }
}

// A full history while the broker is out of reach: nothing can be pruned,
// so nothing is written (no compaction each cycle); once the uploader has
// sent rows they are deleted, the file shrinks and rows follow.
TEST(GpsHistory, FullFileTakesNoRowsUntilUploadedRowsAreDeleted)
{
    GpsRun run;
    run.configure({{"EN_S2", "1"}, {"SR_S2", "1"}, {"PR_S2", "1"}, {"database_sensor2", run.history_path()}});
    fill_history(run, 1100, 1000);
    ASSERT_GE(file_size(run.history_path()), 1048576);
    ASSERT_TRUE(sql_exec(run.cursor_path(), kCursorTable));
    ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
    ASSERT_TRUE(run.start_daemon());
    const std::string full_line =
        "QUORIN_ERROR : SENSOR2 : History at its limit of 1 MiB, new rows are not stored until uploaded rows are "
        "deleted\n\r";
    EXPECT_TRUE(run.daemon.wait_for_output(full_line, kPatience));
    const long long db_before = modified_ns(run.history_path());
    const long long log_before = modified_ns(run.history_path() + "-wal");
    // Several cycles at the limit: no row added, and not a byte written.
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(history_count(run), 1100);
    EXPECT_EQ(sql_int(run.history_path(), "SELECT MAX(DBID) FROM VEHICLEDATA"), 1100);
    EXPECT_EQ(modified_ns(run.history_path()), db_before) << "the full file was written";
    EXPECT_EQ(modified_ns(run.history_path() + "-wal"), log_before) << "the full file's log was written";
    // Once the uploader has sent them, they are deleted, the file shrinks and rows follow.
    ASSERT_TRUE(sql_exec(run.cursor_path(), "UPDATE LastPtr SET LASTDBID=1100 WHERE DBID=1"));
    EXPECT_TRUE(eventually([&] { return history_count(run, " WHERE DBID > 1100") > 0; }, kPatience));
    EXPECT_EQ(history_count(run, " WHERE DBID <= 1100"), 0);
    EXPECT_LT(file_size(run.history_path()), 1048576);
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
    const std::string out = run.daemon.output();
    // Each line once for the episode.
    EXPECT_EQ(out.find(full_line), out.rfind(full_line)) << out;
    EXPECT_NE(out.find("SENSOR2 : History below its limit, rows stored again\n\r"), std::string::npos) << out;
    EXPECT_EQ(out.find("QUORIN_ERROR", out.find(full_line) + 1), std::string::npos) << out;
}

// Seconds between consecutive rows' times, the largest.
long long largest_gap_s(const GpsRun &run, const std::string &path)
{
    const SqlRows rows = sql_rows(path, "SELECT DT FROM VEHICLEDATA ORDER BY DBID");
    long long largest = 0;
    for (size_t i = 1; i < rows.size(); ++i)
        largest = std::max(largest, utc_seconds(rows[i][0]) - utc_seconds(rows[i - 1][0]));
    (void)run;
    return largest;
}

// The history's disk fills up for several seconds and is freed: SQLite
// rolls each refused group back, yet every row of that time is written once
// the disk takes rows again, and the daemon goes on.
TEST(GpsHistory, FullDiskLosesNoRowAndStopsNothing)
{
    GpsRun run;
    ScratchMount mounts;
    const std::string dir = run.root.at("/disk");
    const std::string why = mounts.tmpfs(dir, 1024);
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string path = dir + "/s2.db";
    run.configure({{"EN_S2", "1"}, {"SR_S2", "1"}, {"PR_S2", "5"}, {"database_sensor2", path}});
    ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
    ASSERT_TRUE(run.start_daemon());
    const auto count = [&] { return sql_int(path, "SELECT COUNT(*) FROM VEHICLEDATA", 0); };
    ASSERT_TRUE(eventually([&] { return count() >= 3; }, kPatience));
    ASSERT_GT(fill_up(dir + "/filler"), 0);
    EXPECT_TRUE(run.daemon.wait_for_output("Cannot write rows to the history", kPatience));
    const long long before = count();
    std::this_thread::sleep_for(6s);
    const long long while_full = count();
    ASSERT_EQ(unlink((dir + "/filler").c_str()), 0);
    EXPECT_TRUE(run.daemon.wait_for_output("SENSOR2 : Rows written to the history again\n\r", kPatience));
    ASSERT_TRUE(eventually([&] { return count() >= while_full + 8; }, kPatience));
    EXPECT_TRUE(run.daemon.running());
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
    // One row a second throughout; a slow machine may slip a second.
    EXPECT_LE(largest_gap_s(run, path), 2) << run.daemon.output();
    const std::string out = run.daemon.output();
    EXPECT_EQ(out.find("rows dropped"), std::string::npos) << out;
    EXPECT_EQ(sql_rows(path, "PRAGMA integrity_check"), SqlRows{{"ok"}});
    std::printf("full disk: %lld rows stored before, %lld while full (kept in memory), %lld in all, 0 dropped\n",
                before, count() - while_full, count());
}

// A history directory that is read-only (a flash error turned the file
// system read-only) and later writable again: the current vehicle row stays
// up to date throughout, the rows of the read-only time are kept in memory,
// and the history resumes without a restart.
TEST(GpsHistory, ReadOnlyDirectoryKeepsTheCurrentRowAndResumes)
{
    GpsRun run;
    ScratchMount mounts;
    const std::string dir = run.root.at("/ro");
    const std::string why = mounts.bind_read_only(dir);
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string path = dir + "/s2.db";
    run.configure({{"EN_S2", "1"}, {"SR_S2", "1"}, {"PR_S2", "5"}, {"database_sensor2", path}});
    ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
    ASSERT_TRUE(run.start_daemon());
    EXPECT_TRUE(run.daemon.wait_for_output("QUORIN_ERROR : SENSOR2 : History cannot be written, rows kept in memory: "
                                           "Read-only file system\n\r",
                                           kPatience));
    ASSERT_TRUE(run.current_row_becomes(
        [](const std::vector<std::string> &row) { return row.size() == 8 && row[4] == "3"; }, kPatience));
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(run.daemon.running()) << run.daemon.output();
    const long long read_only_until = static_cast<long long>(std::time(nullptr));
    ASSERT_EQ(mounts.make_writable(dir), "");
    const auto count = [&] { return sql_int(path, "SELECT COUNT(*) FROM VEHICLEDATA", 0); };
    ASSERT_TRUE(eventually([&] { return count() >= 8; }, kPatience)) << run.daemon.output();
    // The rows of the read-only seconds were kept, one a second.
    const SqlRows rows = sql_rows(path, "SELECT DT FROM VEHICLEDATA ORDER BY DBID");
    long long kept = 0;
    for (const auto &row : rows)
        kept += utc_seconds(row[0]) < read_only_until ? 1 : 0;
    EXPECT_GE(kept, 4);
    EXPECT_LE(largest_gap_s(run, path), 2);
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
    const std::string out = run.daemon.output();
    EXPECT_NE(out.find("SENSOR2 : Rows written to the history again\n\r"), std::string::npos) << out;
    const std::string line = "History cannot be written";
    EXPECT_EQ(out.find(line), out.rfind(line)) << "reported once: " << out;
}

TEST(GpsHistory, LimitZeroNeverAddsARow)
{
    GpsRun run;
    run.configure({{"EN_S2", "1"}, {"SR_S2", "1"}, {"PR_S2", "0"}, {"database_sensor2", run.history_path()}});
    ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
    ASSERT_TRUE(run.start_daemon());
    ASSERT_TRUE(run.current_row_becomes([](const std::vector<std::string> &row) { return row.size() == 8 && row[4] == "3"; },
                                        kPatience));
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(history_count(run), 0);
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
    EXPECT_EQ(run.daemon.output().find("QUORIN_ERROR"), std::string::npos) << run.daemon.output();
}

TEST(GpsHistory, SensorDisabledKeepsOnlyTheCurrentRow)
{
    GpsRun run;
    run.configure("0", "1", "5");
    ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
    ASSERT_TRUE(run.start_daemon());
    ASSERT_TRUE(run.current_row_becomes([](const std::vector<std::string> &row) { return row.size() == 8 && row[4] == "3"; },
                                        kPatience));
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(file_exists(run.history_path()));
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
}

TEST(GpsHistory, ShortLocksByAnotherProcessAreWaitedOut)
{
    // The uploader reads and locks the history file at times of its own;
    // a lock held for a moment must not turn into a lost row or a failed
    // compaction.
    for (const char *limit : {"5", "0"}) {
        SCOPED_TRACE(limit);
        GpsRun run;
        run.configure({{"EN_S2", "1"}, {"SR_S2", "1"}, {"PR_S2", limit}, {"database_sensor2", run.history_path()}});
        ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
        ASSERT_TRUE(run.start_daemon());
        ASSERT_TRUE(eventually([&] { return file_exists(run.history_path()); }, kPatience));
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(run.history_path().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        const auto began = std::chrono::steady_clock::now();
        const auto until = began + 3s;
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
            std::this_thread::sleep_for(300ms);
            ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
            std::this_thread::sleep_for(50ms);
        }
        sqlite3_close(db);
        const long long seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
        EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
        EXPECT_EQ(run.daemon.output().find("QUORIN_ERROR"), std::string::npos) << run.daemon.output();
        if (std::string(limit) != "0") {
            // One row per whole second of the locking; a slow machine may
            // lose the first and last second to start-up and stop.
            EXPECT_GE(history_count(run), seconds - 1);
        }
    }
}

} // namespace

namespace {

// The storage policy of the history file: small pages for a file the daemon
// creates, while a file that already exists keeps its own and stays usable.
struct PageSizeCase {
    const char *name;
    int existing_page_size;  // 0: no file before the daemon starts
    long long expected;
};

class GpsHistoryPageSize : public testing::TestWithParam<PageSizeCase> {};

TEST_P(GpsHistoryPageSize, NewFilesGetSmallPagesExistingFilesKeepTheirs)
{
    const PageSizeCase &c = GetParam();
    GpsRun run;
    run.configure("1", "1", "5");
    if (c.existing_page_size != 0) {
        ASSERT_TRUE(sql_exec(run.history_path(), "PRAGMA page_size=" + std::to_string(c.existing_page_size) +
                                                     ";PRAGMA journal_mode=WAL;" + kHistoryTable));
    }
    ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
    ASSERT_TRUE(run.start_daemon());
    ASSERT_TRUE(eventually([&] { return history_count(run) >= 2; }, kPatience));
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
    EXPECT_EQ(sql_int(run.history_path(), "PRAGMA page_size"), c.expected);
    EXPECT_EQ(sql_rows(run.history_path(), "PRAGMA integrity_check"), SqlRows{{"ok"}});
    EXPECT_EQ(run.daemon.output().find("QUORIN_ERROR"), std::string::npos) << run.daemon.output();
}

INSTANTIATE_TEST_SUITE_P(Files, GpsHistoryPageSize,
                         testing::Values(PageSizeCase{"Created", 0, 512}, PageSizeCase{"Existing4096", 4096, 4096},
                                         PageSizeCase{"Existing1024", 1024, 1024}),
                         [](const testing::TestParamInfo<PageSizeCase> &info) { return info.param.name; });

// At a period of one second the rows of three cycles share one synced
// commit: a reader sees them arrive together, and never later than the 5 s
// bound after the second a row's time names (cut to whole seconds, hence
// one more).
TEST(GpsHistory, ShortPeriodsCommitRowsInGroupsWithinTheBound)
{
    GpsRun run;
    run.configure("1", "1", "5");
    ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
    ASSERT_TRUE(run.start_daemon());
    long long seen = 0;
    long long largest_step = 0;
    long long largest_delay_s = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until && seen < 12) {
        const SqlRows rows = sql_rows(run.history_path(), "SELECT DT FROM VEHICLEDATA ORDER BY DBID");
        const long long now = static_cast<long long>(std::time(nullptr));
        const long long count = static_cast<long long>(rows.size());
        if (count > seen) {
            largest_step = std::max(largest_step, count - seen);
            for (long long i = seen; i < count; ++i)
                largest_delay_s = std::max(largest_delay_s, now - utc_seconds(rows[static_cast<size_t>(i)][0]));
            seen = count;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
    EXPECT_GE(seen, 6);
    EXPECT_GE(largest_step, 2) << "every row came in a commit of its own";
    EXPECT_LE(largest_delay_s, 6) << "rows reached other connections later than the bound";
}

} // namespace
