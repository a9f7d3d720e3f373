#include "db.h"

#include "sql.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

class Db : public testing::Test {
protected:
    void SetUp() override
    {
        path = root.at("/tmp/history.db");
        ASSERT_TRUE(sql_exec(path, "CREATE TABLE BLE (DBID INTEGER PRIMARY KEY AUTOINCREMENT, TIME TEXT);"
                                   "CREATE TABLE LastPtr (LASTDBID INTEGER);"));
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
        db.reset(raw);
    }
    void add_rows(int n)
    {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(sql_exec(path, "INSERT INTO BLE (TIME) VALUES ('t');"));
    }
    template <typename F> std::string captured(F f)
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
    TestRoot root;
    std::string path;
    DbHandle db;
};

TEST(DbSize, MebibytesOfTheFile)
{
    TestRoot root;
    const std::string path = root.at("/tmp/sized");
    const struct { off_t bytes; float mb; } cases[] = {{3 * 1048576, 3.0f}, {524288, 0.5f}, {0, 0.0f}};
    for (const auto &c : cases) {
        ASSERT_TRUE(write_file(path, ""));
        ASSERT_EQ(truncate(path.c_str(), c.bytes), 0);
        float size = -1;
        EXPECT_EQ(db_size_mb(path.c_str(), size, 1), 0);
        EXPECT_FLOAT_EQ(size, c.mb);
    }
}

TEST(DbSize, MissingFileLeavesSizeAndNamesTheError)
{
    float size = 7;
    testing::internal::CaptureStdout();
    EXPECT_EQ(db_size_mb("/nonexistent/quorin.db", size, 2), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QUORIN_ERROR : SENSOR2 : Cannot Calculate Size\n\r"
              "QUORIN_ERROR : SENSOR2 : Error = No such file or directory\n\r");
    EXPECT_EQ(size, 7);
}

TEST_F(Db, DeleteUpToRemovesOnlyRowsAtOrBelow)
{
    add_rows(5);
    const uint64_t none = 0, three = 3;
    EXPECT_EQ(db_delete_up_to(db.get(), "BLE", none, 1), 0);
    EXPECT_EQ(sql_int(path, "SELECT COUNT(*) FROM BLE"), 5);
    EXPECT_EQ(db_delete_up_to(db.get(), "BLE", three, 1), 0);
    EXPECT_EQ(sql_int(path, "SELECT MIN(DBID) FROM BLE"), 4);
    EXPECT_EQ(db_delete_all(db.get(), "BLE", 1), 0);
    EXPECT_EQ(sql_int(path, "SELECT COUNT(*) FROM BLE"), 0);
}

// Identifiers only grow, so a long-lived history passes 2^31 and 2^32; the
// rows beyond the cursor must stay and those below it must go.
TEST_F(Db, DeleteUpToWorksPastThirtyTwoBits)
{
    const struct {
        long long sequence;
        uint64_t cursor;
    } cases[] = {{2147483645LL, 2147483648ULL}, {4294967293LL, 4294967296ULL}, {9007199254740990LL, 9007199254740993ULL}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sequence);
        ASSERT_TRUE(sql_exec(path, "DELETE FROM BLE; DELETE FROM sqlite_sequence WHERE name='BLE';"
                                   "INSERT INTO sqlite_sequence(name, seq) VALUES ('BLE', " +
                                       std::to_string(c.sequence) + ");"));
        add_rows(6);
        EXPECT_EQ(db_delete_up_to(db.get(), "BLE", c.cursor, 1), 0);
        EXPECT_EQ(sql_int(path, "SELECT MIN(DBID) FROM BLE"), static_cast<long long>(c.cursor) + 1);
        EXPECT_EQ(sql_int(path, "SELECT COUNT(*) FROM BLE"), c.sequence + 6 - static_cast<long long>(c.cursor));
    }
}

TEST_F(Db, DeleteFromMissingTableIsReported)
{
    const uint64_t id = 1;
    EXPECT_EQ(captured([&] { EXPECT_EQ(db_delete_up_to(db.get(), "NOPE", id, 2), 1); }),
              "QUORIN_ERROR : SENSOR2 : Cannot Delete values from NOPE Table\n\r");
    EXPECT_EQ(captured([&] { EXPECT_EQ(db_delete_all(db.get(), "NOPE", 1), 1); }),
              "QUORIN_ERROR : SENSOR1 : Cannot Delete values from NOPE Table\n\r");
}

struct SelectCase {
    const char *rows;  // statements that fill LastPtr
    int rc;
    uint64_t value;
    const char *output;
};

class DbSelect : public Db, public testing::WithParamInterface<SelectCase> {};

TEST_P(DbSelect, ReadsTheLastRow)
{
    const SelectCase &c = GetParam();
    ASSERT_TRUE(sql_exec(path, c.rows));
    uint64_t value = 5;
    EXPECT_EQ(captured([&] { EXPECT_EQ(db_select_value(db.get(), "LastPtr", "LASTDBID", value, 1), c.rc); }),
              c.output);
    EXPECT_EQ(value, c.value);
}

const char *const kInvalid = "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : SENSOR1 : Invalid Value of LASTDBID\n\r";

INSTANTIATE_TEST_SUITE_P(
    LastPtr, DbSelect,
    testing::Values(SelectCase{"INSERT INTO LastPtr VALUES (42);", 0, 42, ""},
                    SelectCase{"INSERT INTO LastPtr VALUES (1); INSERT INTO LastPtr VALUES (9);", 0, 9, ""},
                    SelectCase{"", 1, 5, kInvalid},
                    SelectCase{"INSERT INTO LastPtr VALUES (NULL);", 1, 5, kInvalid},
                    SelectCase{"INSERT INTO LastPtr VALUES ('abc');", 1, 5, kInvalid},
                    // Row identifiers are 64-bit: a cursor past 2^31 and 2^32 is read whole.
                    SelectCase{"INSERT INTO LastPtr VALUES (2147483648);", 0, 2147483648ULL, ""},
                    SelectCase{"INSERT INTO LastPtr VALUES (4294967296);", 0, 4294967296ULL, ""},
                    SelectCase{"INSERT INTO LastPtr VALUES (9223372036854775807);", 0, 9223372036854775807ULL, ""},
                    // A negative cursor never came from the uploader.
                    SelectCase{"INSERT INTO LastPtr VALUES (-2147483647);", 1, 5, kInvalid},
                    // A text longer than any identifier is never cut into another number.
                    SelectCase{"INSERT INTO LastPtr VALUES ('12345678901234567890123');", 1, 5, kInvalid},
                    // Stored as a blob, so that the column's affinity keeps the digits.
                    SelectCase{"INSERT INTO LastPtr VALUES (CAST('9223372036854775808' AS BLOB));", 1, 5,
                               "QUORIN_ERROR : Out of range\nQUORIN_ERROR : SENSOR1 : Invalid Value of LASTDBID\n\r"}));

TEST_F(Db, SelectFromMissingTableGivesSqliteTextAndCode)
{
    uint64_t value = 5;
    EXPECT_EQ(captured([&] { EXPECT_EQ(db_select_value(db.get(), "Missing", "LASTDBID", value, 2), 1); }),
              "QUORIN_ERROR : SENSOR2 : Failed to read value from Missing\n\r"
              "QUORIN_ERROR : SENSOR2 : SQL error: no such table: Missing\n\r"
              "QUORIN_ERROR : SENSOR2 : Status = 1\n\r");
    EXPECT_EQ(value, 5u);
}

TEST(DbCorrupt, GarbageFileFailsCleanly)
{
    TestRoot root;
    const std::string path = root.at("/tmp/garbage.db");
    std::string junk(8192, '\x5a');
    ASSERT_TRUE(write_file(path, junk));
    sqlite3 *raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    DbHandle db(raw);
    uint64_t value = 3;
    const uint64_t id = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(db_select_value(db.get(), "LastPtr", "LASTDBID", value, 1), 1);
    EXPECT_EQ(db_delete_up_to(db.get(), "BLE", id, 1), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("file is not a database"), std::string::npos) << out;
    EXPECT_EQ(value, 3u);
}

} // namespace
