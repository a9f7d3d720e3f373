// The history files at their limits: the row group that keeps what a full
// disk refused, and compaction that only runs when it frees enough.
#include "db.h"
#include "history_storage.h"
#include "row_group.h"
#include "scratch_mount.h"
#include "sql.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kTable = "CREATE TABLE IF NOT EXISTS T(DT varchar, N INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);";

// A history opened the way the daemons open theirs, with its group.
struct History {
    DbHandle db;
    StmtHandle insert;
    RowGroup group;

    bool open(const std::string &path)
    {
        sqlite3 *raw = nullptr;
        const int rc = db_open_waiting(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, raw);
        db.reset(raw);
        if (rc != SQLITE_OK || history_storage_apply(raw, 9) != 0 ||
            sqlite3_exec(raw, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(raw, kTable, nullptr, nullptr, nullptr) != SQLITE_OK)
            return false;
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(raw, "INSERT INTO T VALUES (?,?,?)", -1, &stmt, nullptr) != SQLITE_OK)
            return false;
        insert.reset(stmt);
        group.sensor = 9;
        row_group_attach(group, raw, stmt);
        return true;
    }
    int add(int n)
    {
        KeptRow row;
        row_text(row, "2024-01-01 00:00:00 and some more text to fill the pages of the disk");
        row_int(row, n);
        return row_group_add(group, row);
    }
};

template <typename F> std::string captured(F f)
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

class FullDisk : public testing::Test {
protected:
    void SetUp() override
    {
        dir = root.at("/disk");
        const std::string why = mounts.tmpfs(dir, 512);
        if (!why.empty())
            GTEST_SKIP() << why;
        ASSERT_TRUE(history.open(dir + "/h.db"));
        // Something stored before the disk fills, so that the log and its
        // index exist already.
        ASSERT_EQ(history.add(0), 0);
        ASSERT_EQ(row_group_commit(history.group), 0);
        ASSERT_GT(fill_up(dir + "/filler"), 0);
    }
    long long stored(const std::string &where = "") { return sql_int(dir + "/h.db", "SELECT COUNT(*) FROM T" + where); }

    TestRoot root;
    ScratchMount mounts;
    std::string dir;
    History history;
};

// SQLite rolls the transaction back on a full disk; the group keeps its
// rows and writes them, in order, once the disk takes them.
TEST_F(FullDisk, RowsOfAFailedCommitAreWrittenOnceTheDiskTakesThem)
{
    std::string lines = captured([&] {
        for (int n = 1; n <= 200; ++n)
            EXPECT_EQ(history.add(n), 0);
        EXPECT_EQ(row_group_commit(history.group), 1);
        EXPECT_EQ(row_group_commit(history.group), 1);
    });
    EXPECT_NE(lines.find("QUORIN_ERROR : SENSOR9 : Cannot write rows to the history, 200 kept to write again: "),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("Cannot write", lines.find("Cannot write") + 1), std::string::npos) << "one line per episode";
    EXPECT_EQ(sqlite3_get_autocommit(history.db.get()), 1) << "a refused group holds no transaction open";
    const int64_t due = row_group_due_in_ms(history.group);
    EXPECT_GE(due, 0);
    EXPECT_LE(due, kRowGroupRetryMs);

    ASSERT_EQ(unlink((dir + "/filler").c_str()), 0);
    lines = captured([&] { EXPECT_EQ(row_group_commit(history.group), 0); });
    EXPECT_EQ(lines, "SENSOR9 : Rows written to the history again\n\r");
    EXPECT_EQ(stored(), 201);
    // In the order they were stored, with no gap in the identifiers.
    EXPECT_EQ(sql_int(dir + "/h.db", "SELECT COUNT(*) FROM T WHERE N = DBID - 1"), 201);
    EXPECT_EQ(row_group_due_in_ms(history.group), -1);
}

// At most 1,024 rows wait in memory (the bound the daemons promise); the
// rest are dropped, counted, and named in one line when the episode ends.
TEST_F(FullDisk, RowsBeyondTheBoundAreDroppedAndCounted)
{
    const int bound = 1024;
    const int extra = 37;
    const int total = bound + extra;
    int dropped = 0;
    captured([&] {
        for (int n = 1; n <= total; ++n) {
            dropped += history.add(n);
            if (n % 100 == 0)
                row_group_commit(history.group);
        }
    });
    EXPECT_EQ(dropped, extra);
    ASSERT_EQ(unlink((dir + "/filler").c_str()), 0);
    const std::string lines = captured([&] { EXPECT_EQ(row_group_commit(history.group), 0); });
    EXPECT_EQ(lines, "QUORIN_ERROR : SENSOR9 : 37 rows dropped while the history could not be written\n\r"
                     "SENSOR9 : Rows written to the history again\n\r");
    // The oldest rows are the ones kept.
    EXPECT_EQ(stored(), 1 + bound);
    EXPECT_EQ(stored(" WHERE N > " + std::to_string(bound)), 0);
}

// A flood of rows while the disk takes them commits a full group early
// instead of dropping rows.
TEST(RowGroup, AFullGroupIsCommittedNotDropped)
{
    TestRoot root;
    History history;
    ASSERT_TRUE(history.open(root.at("/tmp/h.db")));
    const int total = 3 * static_cast<int>(kRowGroupKeepLimit) + 5;
    int dropped = 0;
    for (int n = 1; n <= total; ++n)
        dropped += history.add(n);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(sql_int(root.at("/tmp/h.db"), "SELECT COUNT(*) FROM T"), 3 * static_cast<long long>(kRowGroupKeepLimit));
    EXPECT_EQ(row_group_commit(history.group), 0);
    EXPECT_EQ(sql_int(root.at("/tmp/h.db"), "SELECT COUNT(*) FROM T"), total);
}

// Rows given to a closed history wait for it to open.
TEST(RowGroup, RowsWaitForAHistoryThatIsClosed)
{
    TestRoot root;
    History history;
    history.group.sensor = 9;
    captured([&] {
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(history.add(n), 0);
        EXPECT_EQ(row_group_commit(history.group), 1);
    });
    ASSERT_TRUE(history.open(root.at("/tmp/h.db")));
    EXPECT_EQ(captured([&] { EXPECT_EQ(row_group_commit(history.group), 0); }),
              "SENSOR9 : Rows written to the history again\n\r");
    EXPECT_EQ(sql_int(root.at("/tmp/h.db"), "SELECT COUNT(*) FROM T"), 3);
}

TEST(RowGroup, GroupFallsDueItsSpanAfterItsFirstRow)
{
    TestRoot root;
    History history;
    ASSERT_TRUE(history.open(root.at("/tmp/h.db")));
    history.group.span_ms = 4000;
    EXPECT_EQ(row_group_due_in_ms(history.group), -1);
    history.add(1);
    const int64_t due = row_group_due_in_ms(history.group);
    EXPECT_GT(due, 3000);
    EXPECT_LE(due, 4000);
    // Other connections see nothing before the commit.
    EXPECT_EQ(sql_int(root.at("/tmp/h.db"), "SELECT COUNT(*) FROM T"), 0);
    EXPECT_EQ(row_group_commit(history.group), 0);
    EXPECT_EQ(sql_int(root.at("/tmp/h.db"), "SELECT COUNT(*) FROM T"), 1);
}

long long file_size(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// Compaction at the limit: worth it only when the pages pruning freed bring
// the file below the limit, and then it writes about what it frees.
class Compaction : public testing::Test {
protected:
    void fill(const char *setup, int rows)
    {
        ASSERT_TRUE(sql_exec(path, std::string(setup) + kTable +
                                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                       std::to_string(rows) +
                                       ") INSERT INTO T SELECT hex(randomblob(100)), i, NULL FROM n;"));
    }
    TestRoot root;
    std::string path = root.at("/tmp/h.db");
};

TEST_F(Compaction, FreesEnoughOnlyWhenTheKeptPagesFitBelowTheLimit)
{
    struct Case {
        int64_t page_count, free_pages;
        uint32_t limit_mb;
        bool expected;
    } cases[] = {
        {4096, 0, 1, false},    // nothing to free
        {4096, 2047, 1, false}, // 1 MiB + 512 B kept: still at the limit
        {4096, 2049, 1, true},  // just below
        {4096, 4096, 0, false}, // a limit of 0 is never reached from below
        {2048, 10, 2, true},    // below the limit already, free pages to give back
    };
    for (const Case &c : cases) {
        HistorySpace space;
        space.page_size = 512;
        space.page_count = c.page_count;
        space.free_pages = c.free_pages;
        EXPECT_EQ(history_compaction_frees_enough(space, c.limit_mb), c.expected)
            << c.page_count << " " << c.free_pages << " " << c.limit_mb;
    }
}

// New files are made for incremental vacuum; files made before are
// converted by the first compaction and shrink all the same.
TEST_F(Compaction, GivesBackTheFreePagesOfNewAndOlderFiles)
{
    for (const char *setup : {"", "PRAGMA page_size=4096;PRAGMA auto_vacuum=NONE;PRAGMA journal_mode=WAL;"}) {
        SCOPED_TRACE(setup);
        unlink(path.c_str());
        unlink((path + "-wal").c_str());
        unlink((path + "-shm").c_str());
        if (setup[0] != '\0')
            fill(setup, 0);
        History history;
        ASSERT_TRUE(history.open(path));
        fill("", 6000);
        ASSERT_TRUE(sql_exec(path, "DELETE FROM T WHERE N <= 3000"));
        HistorySpace space;
        ASSERT_EQ(history_space(history.db.get(), space, 9), 0);
        ASSERT_GT(space.free_pages, space.page_count / 3);
        // Much of it may still be in the log.
        const long long before = space.page_count * space.page_size;
        char error[256] = "";
        ASSERT_EQ(history_compact(history.db.get(), error, sizeof error), 0) << error;
        ASSERT_EQ(history_space(history.db.get(), space, 9), 0);
        EXPECT_EQ(space.free_pages, 0);
        EXPECT_EQ(space.auto_vacuum, 2);
        EXPECT_LT(file_size(path), before * 2 / 3);
        // The log is cut to nothing once copied back.
        EXPECT_EQ(file_size(path + "-wal"), 0);
        EXPECT_EQ(sql_int(path, "SELECT COUNT(*) FROM T"), 3000);
    }
}

// A reader in the log when a compaction ends keeps it from being cut at
// once; the next commit after the reader has gone cuts it to
// kHistoryLogLimitPages frames (about 0.6 MiB with 512-byte pages).
TEST_F(Compaction, TheLogIsBoundedAfterACompactionAReaderHeldUp)
{
    History history;
    ASSERT_TRUE(history.open(path));
    fill("", 20000);
    ASSERT_TRUE(sql_exec(path, "DELETE FROM T WHERE N <= 19000"));
    DbHandle reader;
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    reader.reset(raw);
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN; SELECT COUNT(*) FROM T;", nullptr, nullptr, nullptr), SQLITE_OK);
    char error[256] = "";
    ASSERT_EQ(history_compact(history.db.get(), error, sizeof error), 0) << error;
    const long long held = file_size(path + "-wal");
    ASSERT_EQ(sqlite3_exec(raw, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    reader.reset();
    // A checkpoint of the writer's own, then a commit that restarts the log.
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(history.db.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr),
              SQLITE_OK);
    history.add(1);
    ASSERT_EQ(row_group_commit(history.group), 0);
    const long long bound = 1200LL * (512 + 24) + 32;
    EXPECT_GT(held, bound) << "the compaction was not held up";
    EXPECT_LE(file_size(path + "-wal"), bound);
}

// A failed compaction gives SQLite's error and leaves no transaction open.
TEST_F(Compaction, FailureIsReportedWithSqlitesError)
{
    History history;
    ASSERT_TRUE(history.open(path));
    fill("", 200);
    DbHandle reader;
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    reader.reset(raw);
    // Another writer holds the lock for longer than the wait.
    ASSERT_EQ(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_TRUE(sql_exec(path, "SELECT 1"));
    char error[256] = "";
    EXPECT_EQ(history_compact(history.db.get(), error, sizeof error), 1);
    EXPECT_STREQ(error, "database is locked");
    EXPECT_EQ(sqlite3_get_autocommit(history.db.get()), 1);
}

} // namespace
