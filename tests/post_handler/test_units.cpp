// Parts of the uploader on their own: JSON texts, the batch query and the
// cursor database, delivery tracking.
#include "post_handler/batch_gzip.h"
#include "post_handler/batch_upload.h"
#include "post_handler/device_ip.h"
#include "post_handler/json_text.h"
#include "post_handler/mqtt_connection.h"
#include "post_handler/ping.h"
#include "post_handler/publish_ack.h"
#include "post_handler/upload_cursor.h"
#include "post_handler/uploader_config.h"
#include "post_handler/uploader_state.h"

#include "sql.h"
#include "test_root.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <zlib.h>

namespace {

// One escaping example: the bytes handed in and the exact text expected back. The name becomes the
// suffix of the generated test's name, where GoogleTest accepts only letters, digits and
// underscores.
struct EscapeCase {
    const char *name;
    std::string in;
    std::string out;
};

class JsonEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscape, KeepsValidTextAndEscapesWhatWouldBreakTheMessage)
{
    // The "<" already in the string shows that escaping appends and leaves earlier text alone. The
    // input goes through c_str(), so a case with a zero byte inside would be cut at that byte.
    std::string out = "<";
    json_append_escaped(out, GetParam().in.c_str());
    EXPECT_EQ(out, "<" + GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Uploader, JsonEscape,
    ::testing::Values(EscapeCase{"Plain", "2024-05-01 12:00:07", "2024-05-01 12:00:07"},
                      EscapeCase{"Empty", "", ""},
                      EscapeCase{"PrintableAscii", " !#$%&'()*+,-./:;<=>?@[]^_`{|}~\x7f", " !#$%&'()*+,-./:;<=>?@[]^_`{|}~\x7f"},
                      EscapeCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
                      EscapeCase{"NamedControls", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
                      EscapeCase{"OtherControls", "\x01\x1f", "\\u0001\\u001f"},
                      EscapeCase{"Utf8", "Stra\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x9a\x97", "Stra\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x9a\x97"},
                      EscapeCase{"StrayContinuation", "a\x80z", "a\\ufffdz"},
                      EscapeCase{"Overlong", "\xc0\xaf", "\\ufffd\\ufffd"},
                      EscapeCase{"Surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
                      EscapeCase{"AboveUnicode", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
                      EscapeCase{"CutAtTheEnd", "ok\xe2\x82", "ok\\ufffd\\ufffd"},
                      EscapeCase{"Latin1", "caf\xe9!", "caf\\ufffd!"}),
    [](const ::testing::TestParamInfo<EscapeCase> &info) { return std::string(info.param.name); });

// Fills the process-wide identity that birth_packet and last_will_packet read, so a test has to
// set it before building either packet. The values stay in place after the test. snprintf cuts a
// text that is longer than its buffer.
void set_identity(const char *client_id, const char *ip, const char *fw, const char *hw)
{
    std::snprintf(uploader_config.client_id, sizeof uploader_config.client_id, "%s", client_id);
    std::snprintf(device_ip, sizeof device_ip, "%s", ip);
    std::snprintf(uploader_config.firmware_version, sizeof uploader_config.firmware_version, "%s", fw);
    std::snprintf(uploader_config.hardware_version, sizeof uploader_config.hardware_version, "%s", hw);
}

TEST(UploaderPackets, FollowTheirTemplatesByteForByte)
{
    set_identity("SLX0001", "10.64.12.7", "1.0.7", "SV1-B");
    EXPECT_EQ(birth_packet("2024-05-01 12:00:00"),
              "{\"Tag\":\"BirthPacket\",\"LogDateTime\":\"2024-05-01 12:00:00\",\"Application\":\"Hardware.SorvikV1\","
              "\"SourceID\":\"SLX0001\",\"Message\":{\"IP\":\"10.64.12.7\",\"FW\":\"1.0.7\",\"HW\":\"SV1-B\"}}");
    EXPECT_EQ(last_will_packet("2024-05-01 11:59:59"),
              "{\"Tag\":\"LastWillPacket\",\"LogDateTime\":\"2024-05-01 11:59:59\",\"Application\":\"Hardware.SorvikV1\","
              "\"SourceID\":\"SLX0001\",\"Message\":{\"IP\":\"10.64.12.7\",\"FW\":\"1.0.7\",\"HW\":\"SV1-B\"}}");
    // The ping packet and the batch envelope get the device id as an argument instead of taking it
    // from the global identity.
    EXPECT_EQ(ping_packet("SLX0001"), "{\"Tag\":\"Ping\",\"Application\":\"Hardware.SorvikV1\",\"SourceID\":\"SLX0001\"}");
    // The rows are inserted between the brackets unchanged, so they must already be escaped,
    // comma-separated JSON objects. The number 2 comes out as the quoted text "2".
    EXPECT_EQ(batch_envelope("SLX0001", 2, "{\"a\":\"1\"},{\"a\":\"2\"}"),
              "{\"dID\":\"SLX0001\",\"datatype\":\"2\",\"Data\":[{\"a\":\"1\"},{\"a\":\"2\"}]}");
}

TEST(UploaderPackets, EscapeEveryQuotedValue)
{
    // Each field carries a different hazard: a quote and a backslash in the id, an empty address,
    // a newline in the firmware version and a control byte without a short escape in the hardware
    // version.
    set_identity("S\"L\\X", "", "1.0\n7", "SV1\x02");
    EXPECT_EQ(birth_packet("t"), "{\"Tag\":\"BirthPacket\",\"LogDateTime\":\"t\",\"Application\":\"Hardware.SorvikV1\","
                                 "\"SourceID\":\"S\\\"L\\\\X\",\"Message\":{\"IP\":\"\",\"FW\":\"1.0\\n7\",\"HW\":\"SV1\\u0002\"}}");
    EXPECT_EQ(ping_packet("a\"b"), "{\"Tag\":\"Ping\",\"Application\":\"Hardware.SorvikV1\",\"SourceID\":\"a\\\"b\"}");
    // No rows still gives a well-formed message with an empty Data list.
    EXPECT_EQ(batch_envelope("x\"", 1, ""), "{\"dID\":\"x\\\"\",\"datatype\":\"1\",\"Data\":[]}");
}

// A history database with known rows, opened as the uploader opens it.
class BatchQuery : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = root_.path() + "/s1.db";
        // The tables must exist before the open below, because a read-only open does not create a
        // missing file. The INSERT statements in these tests name no columns, so they depend on
        // this column order, with DBID last.
        sql_exec(path_, "CREATE TABLE BLE(DT varchar, MAC varchar, RSSI INT, PAYLOAD varchar, GPS varchar, GLOCK INT, "
                        "SPEED INT, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"
                        "CREATE TABLE VEHICLEDATA(DT varchar, ALTITUDE INT, SPEED INT, GPS varchar, GLOCK INT, "
                        "COG varchar,DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);");
        sqlite3 *raw = nullptr;
        sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        db_.reset(raw);
    }
    void ble(int dbid, const char *mac)
    {
        // A null pointer becomes SQL NULL, which marks a row to be skipped. Other text goes into a
        // single-quoted literal as it is, so it must not contain a single quote.
        const std::string value = mac != nullptr ? "'" + std::string(mac) + "'" : "NULL";
        sql_exec(path_, "INSERT INTO BLE VALUES('2024-05-01 12:00:00'," + value + ",-61,'0201','1.0,2.0',3,40,1," +
                            std::to_string(dbid) + ")");
    }
    std::string ble_object(const char *mac)
    {
        // Mirrors the fixed values that ble() stores, with numbers turned into quoted text, for
        // example RSSI -61 into "R":"-61". The MAC is not escaped here, so a test with special
        // characters has to spell out its own expectation.
        return std::string("{\"dt\":\"2024-05-01 12:00:00\",\"M\":\"") + mac +
               "\",\"R\":\"-61\",\"PL\":\"0201\",\"G\":\"1.0,2.0\",\"GL\":\"3\",\"S\":\"40\",\"D\":\"1\"}";
    }
    int query(uint32_t rows, RowAppender append = append_ble_row, const char *table = "BLE", int columns = 9)
    {
        // Returns 0 when rows were taken and 1 when there was nothing to take or the query failed.
        // The text and the cursor are left in channel_, so successive calls continue where the
        // last one ended. The column count has to match the table: 9 for BLE, 8 for VEHICLEDATA.
        return query_batch(db_.get(), table, rows, columns, channel_, append);
    }
    // Standard output of one query.
    std::string query_output(const char *table, int columns = 9)
    {
        // Only the printed text matters to the callers, so the query's result is dropped. They
        // check the cursor separately.
        testing::internal::CaptureStdout();
        query(10, append_ble_row, table, columns);
        return testing::internal::GetCapturedStdout();
    }

    // Members are destroyed in reverse order, so the database handle goes before the root that
    // holds its file.
    TestRoot root_;
    std::string path_;
    DbHandle db_;
    SensorChannel channel_;
};

TEST_F(BatchQuery, ReadsRowsInDbidOrderAndSplitsThemIntoBatches)
{
    // The insertion order is deliberately not the DBID order. With three rows per batch the cursor
    // goes from 0 to 3 and then to 5, and a third query finds nothing, empties the text and leaves
    // the cursor at 5.
    for (int id : {3, 1, 5, 2, 4})
        ble(id, ("M" + std::to_string(id)).c_str());
    ASSERT_EQ(query(3), 0);
    EXPECT_EQ(channel_.batch_text, ble_object("M1") + "," + ble_object("M2") + "," + ble_object("M3"));
    EXPECT_EQ(channel_.read_cursor, 3u);
    ASSERT_EQ(query(3), 0);
    EXPECT_EQ(channel_.batch_text, ble_object("M4") + "," + ble_object("M5"));
    EXPECT_EQ(channel_.read_cursor, 5u);
    EXPECT_EQ(query(3), 1);
    EXPECT_TRUE(channel_.batch_text.empty());
    EXPECT_EQ(channel_.read_cursor, 5u);
}

TEST_F(BatchQuery, SkipsRowsWithoutMacAndStaysBeforeATrailingOne)
{
    ble(1, "M1");
    ble(2, nullptr);
    ble(3, "M3");
    ble(4, nullptr);
    ASSERT_EQ(query(10), 0);
    EXPECT_EQ(channel_.batch_text, ble_object("M1") + "," + ble_object("M3"));
    // The cursor stops at the last row taken. Row 2 is passed because row 3 behind it was taken,
    // while row 4 has nothing taken after it and is read again by the next query.
    EXPECT_EQ(channel_.read_cursor, 3u);
    // Only skipped rows: nothing taken, and the cursor passes them so that
    // they do not come back at every period.
    EXPECT_EQ(query(10), 1);
    EXPECT_EQ(channel_.read_cursor, 4u);
}

TEST_F(BatchQuery, ABatchOfOnlySkippedRowsAtTheHeadDoesNotStallTheRest)
{
    ble(1, nullptr);
    ble(2, nullptr);
    ble(3, "M3");
    // Skipped rows count towards the limit: this query reads rows 1 and 2, takes neither and moves
    // the cursor to 2. Without that move each later query would read the same two rows and never
    // reach row 3.
    EXPECT_EQ(query(2), 1);
    EXPECT_TRUE(channel_.batch_text.empty());
    EXPECT_EQ(channel_.read_cursor, 2u);
    ASSERT_EQ(query(2), 0);
    EXPECT_EQ(channel_.batch_text, ble_object("M3"));
    EXPECT_EQ(channel_.read_cursor, 3u);
}

TEST_F(BatchQuery, StopsAtTheByteLimitAndTakesAnOversizedRowAlone)
{
    // Rows of 400 KiB: two fit under the limit, a third would not.
    for (int id = 1; id <= 3; ++id)
        ble(id, std::string(400 * 1024, static_cast<char>('a' + id)).c_str());
    // This MAC alone is longer than the limit, so no batch can hold the row and stay within it.
    ble(4, std::string(kBatchTextLimit + 1, 'z').c_str());
    ble(5, "M5");
    ASSERT_EQ(query(100), 0);
    EXPECT_EQ(channel_.read_cursor, 2u);
    EXPECT_LE(channel_.batch_text.size(), kBatchTextLimit);
    EXPECT_EQ(channel_.batch_text, ble_object(std::string(400 * 1024, 'b').c_str()) + "," +
                                       ble_object(std::string(400 * 1024, 'c').c_str()));
    // Row 3 goes out alone although there is room for more rows by count, since adding row 4 would
    // exceed the byte limit.
    ASSERT_EQ(query(100), 0);
    EXPECT_EQ(channel_.read_cursor, 3u);
    // The oversized row is the first of its batch and is taken despite the limit. Otherwise the
    // cursor could never get past it to row 5.
    ASSERT_EQ(query(100), 0);
    EXPECT_EQ(channel_.read_cursor, 4u);
    ASSERT_EQ(query(100), 0);
    EXPECT_EQ(channel_.batch_text, ble_object("M5"));
}

TEST_F(BatchQuery, TakesNothingWithZeroRowsPerBatch)
{
    ble(1, "M1");
    // The result is 1, as for a batch of skipped rows, but the cursor stays put because no row was
    // read.
    EXPECT_EQ(query(0), 1);
    EXPECT_EQ(channel_.read_cursor, 0u);
}

TEST_F(BatchQuery, SendsVehicleRowsAndSkipsThoseWithoutAltitude)
{
    // Only a NULL altitude causes a skip: row 8 is left out, while row 9 with altitude -4 is sent.
    // The NULL position in row 9 does not skip it and becomes an empty text. The skipped row lies
    // between two taken ones, so the cursor ends at 9.
    sql_exec(path_, "INSERT INTO VEHICLEDATA VALUES('2024-05-01 12:00:00',512,33,'52.5,13.4',3,'54.70',0,7);"
                    "INSERT INTO VEHICLEDATA VALUES('2024-05-01 12:00:05',NULL,33,'52.5,13.4',3,'54.70',0,8);"
                    "INSERT INTO VEHICLEDATA VALUES('2024-05-01 12:00:10',-4,0,NULL,1,'0.00',255,9);");
    ASSERT_EQ(query(10, append_vehicle_row, "VEHICLEDATA", 8), 0);
    EXPECT_EQ(channel_.batch_text,
              "{\"dt\":\"2024-05-01 12:00:00\",\"A\":\"512\",\"S\":\"33\",\"G\":\"52.5,13.4\",\"GL\":\"3\",\"COG\":\"54.70\","
              "\"D\":\"0\"},{\"dt\":\"2024-05-01 12:00:10\",\"A\":\"-4\",\"S\":\"0\",\"G\":\"\",\"GL\":\"1\",\"COG\":\"0.00\","
              "\"D\":\"255\"}");
    EXPECT_EQ(channel_.read_cursor, 9u);
}

TEST_F(BatchQuery, EscapesStoredText)
{
    // SQL gives the double quote and the backslash no special meaning inside a single-quoted
    // literal, so the raw characters are stored and escaping is left to the reading side.
    ble(1, "A\"B\\C\n");
    ASSERT_EQ(query(10), 0);
    EXPECT_NE(channel_.batch_text.find("\"M\":\"A\\\"B\\\\C\\n\""), std::string::npos) << channel_.batch_text;
}

// Appends like the BLE callback, then fails on the second row, as a query
// that breaks off half way does.
int append_then_fail(void *channel, int columns, char **values, char **names)
{
    // The count lives on between queries. A query that breaks off here has used exactly two calls,
    // so the count is even again and the next one also fails on its second row.
    static int calls = 0;
    // The row is added before the failure is reported, so the channel holds partial results that
    // query_batch has to discard.
    append_ble_row(channel, columns, values, names);
    return ++calls % 2 == 0 ? 1 : 0;
}

TEST_F(BatchQuery, FailedQueryCountsNoRowAsRead)
{
    for (int id = 1; id <= 4; ++id)
        ble(id, "M");
    // Starting at 1 instead of 0 makes a cursor that was reset distinguishable from one that was
    // kept. Row 2 is appended and row 3 breaks the query off, yet the cursor must still be 1 and
    // the text empty.
    channel_.read_cursor = 1;
    EXPECT_EQ(query(10, append_then_fail), 1);
    EXPECT_EQ(channel_.read_cursor, 1u);
    EXPECT_TRUE(channel_.batch_text.empty());
    EXPECT_EQ(query(10, append_ble_row, "MISSING"), 1);
    EXPECT_EQ(channel_.read_cursor, 1u);
}

// A failing query reads as "nothing to upload" while the sensor's history
// fills: one line when a run of failures starts, one when reading works again.
struct FailingQuery {
    const char *name;
    const char *table;
    // The number of columns the query is told to expect, not the number the table has.
    int columns;
    const char *error;  // in the failure line
};

// BatchQuery already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class BatchQueryFailure : public BatchQuery, public testing::WithParamInterface<FailingQuery> {};

TEST_P(BatchQueryFailure, PrintsOneLinePerRunOfFailures)
{
    const FailingQuery &c = GetParam();
    sql_exec(path_, "CREATE TABLE NARROW(DT varchar, MAC varchar, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"
                    "INSERT INTO NARROW VALUES('t','M',1);");
    // This single row lets the later BLE query succeed, which ends the run of failures and moves
    // the cursor to 1.
    ble(1, "M1");
    channel_.sensor = 1;
    const std::string failed =
        std::string("QUORIN_ERROR : SENSOR1 : Cannot read rows from ") + c.table + " Table : " + c.error + "\n\r";
    EXPECT_EQ(query_output(c.table, c.columns), failed);
    EXPECT_EQ(query_output(c.table, c.columns), "");
    EXPECT_EQ(channel_.read_cursor, 0u);
    EXPECT_EQ(query_output("BLE"), std::string("SENSOR1 : Rows of BLE Table read again\n\r"));
    EXPECT_EQ(channel_.read_cursor, 1u);
    // The only row has been taken, so this query finds nothing. Finding nothing is not a failure
    // and prints no line.
    EXPECT_EQ(query_output("BLE"), "");
    // The successful read ended the first run, so the same error is news again and gets its line.
    EXPECT_EQ(query_output(c.table, c.columns), failed);
}

INSTANTIATE_TEST_SUITE_P(
    Uploader, BatchQueryFailure,
    testing::Values(FailingQuery{"MissingTable", "MISSING", 9, "no such table: MISSING"},
                    FailingQuery{"TableOfAnotherShape", "NARROW", 9, "3 columns where 9 are expected"}),
    [](const testing::TestParamInfo<FailingQuery> &info) { return std::string(info.param.name); });

TEST(BatchQueryDamage, DamagedHistoryFileIsReportedOnce)
{
    TestRoot root;
    const std::string path = root.path() + "/s1.db";
    // The file does not start with an SQLite header. SQLite reads the file lazily, so the open
    // itself does not notice and the error first shows up in the query.
    ASSERT_TRUE(write_file(path, std::string(8192, '\x5a')));
    sqlite3 *raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    DbHandle db(raw);
    SensorChannel channel;
    channel.sensor = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(query_batch(db.get(), "BLE", 10, 9, channel, append_ble_row), 1);
    EXPECT_EQ(query_batch(db.get(), "BLE", 10, 9, channel, append_ble_row), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "QUORIN_ERROR : SENSOR1 : Cannot read rows from BLE Table : file is not a database\n\r");
}

class CursorDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The channel keeps its absolute path, and this variable redirects it below the test root,
        // where root_.at() finds the same file.
        setenv("QUORIN_ROOT", root_.path().c_str(), 1);
        channel_.sensor = 2;
        channel_.cursor_path = "/tmp/sensor2_lastptr.db";
        path_ = root_.at(channel_.cursor_path);
    }
    // The environment belongs to the whole process, so the variable must not reach later tests.
    void TearDown() override { unsetenv("QUORIN_ROOT"); }

    TestRoot root_;
    SensorChannel channel_;
    std::string path_;
};

TEST_F(CursorDatabase, IsCreatedWithOneRowInWalMode)
{
    ASSERT_EQ(open_cursor_db(channel_), 0);
    EXPECT_EQ(sql_rows(path_, "SELECT LASTDBID, DBID FROM LastPtr"), (SqlRows{{"0", "1"}}));
    // WAL mode is recorded in the database file itself, so it can be checked from outside the
    // uploader's own connection.
    EXPECT_EQ(sql_rows(path_, "PRAGMA journal_mode"), (SqlRows{{"wal"}}));
    // Storing updates the existing row: DBID stays 1 and no second row appears.
    EXPECT_EQ(store_cursor(channel_.cursor_db.get(), 37, 2), 0);
    EXPECT_EQ(sql_rows(path_, "SELECT LASTDBID, DBID FROM LastPtr"), (SqlRows{{"37", "1"}}));
}

TEST_F(CursorDatabase, KeepsAStoredValueAcrossRestarts)
{
    sql_exec(path_, "CREATE TABLE LastPtr(LASTDBID INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"
                    "INSERT INTO LastPtr VALUES (120,1);");
    // Opening must not put the initial 0 over the stored 120. The stored value is not loaded into
    // read_cursor either, so reading starts from 0 after a restart.
    ASSERT_EQ(open_cursor_db(channel_), 0);
    EXPECT_EQ(sql_rows(path_, "SELECT LASTDBID, DBID FROM LastPtr"), (SqlRows{{"120", "1"}}));
    EXPECT_EQ(channel_.read_cursor, 0u);
}

TEST_F(CursorDatabase, FailsWhenTheFileCannotBeCreated)
{
    make_dirs(path_);  // a directory where the file should be
    EXPECT_EQ(open_cursor_db(channel_), 1);
}

int publish_with_mid(void *context, int *mid)
{
    // The context points to the message id to hand out. A negative value plays a refusing client:
    // the result is 1 and no id is written.
    const int given = *static_cast<int *>(context);
    if (given < 0)
        return 1;  // the client refused it
    *mid = given;
    return 0;
}

// Each case: events in order, then the state of every ticket (0 done, 1
// failed, 2 pending).
struct TicketCase {
    const char *name;
    // "publish <ticket> <mid>", "done <mid>", "untracked <mid>", "lost" (QoS
    // 0 or 2), "lost resent" (QoS 1), "client ended"
    std::vector<std::string> events;
    // Maps a ticket's name in the events to its expected state.
    std::map<std::string, int> states;
};

class DeliveryTickets : public ::testing::TestWithParam<TicketCase> {};

TEST_P(DeliveryTickets, ConfirmOnlyTheirOwnMessage)
{
    std::map<std::string, Ticket> tickets;
    for (const std::string &event : GetParam().events) {
        char name[8] = "";
        int mid = 0;
        // The width 7 leaves room for the terminator in name. The id is passed on as the context
        // of publish_with_mid, so "publish A -1" becomes a refused publish.
        if (std::sscanf(event.c_str(), "publish %7s %d", name, &mid) == 2)
            tickets[name] = ack_publish(publish_with_mid, &mid);
        else if (std::sscanf(event.c_str(), "done %d", &mid) == 1)
            ack_completed(mid);
        else if (std::sscanf(event.c_str(), "untracked %d", &mid) == 1)
            ack_untracked(mid);
        else if (event == "lost")
            ack_link_lost(false);
        else if (event == "lost resent")
            ack_link_lost(true);
        else if (event == "client ended")
            ack_client_ended();
        else
            FAIL() << event;
    }
    for (const auto &expected : GetParam().states)
        EXPECT_EQ(ack_state(tickets[expected.first]), expected.second) << expected.first;
    // The tracking functions share state across the process, so tickets are given back before the
    // next case reuses the same ids.
    for (const auto &ticket : tickets)
        ack_forget(ticket.second);
}

// In ReplacedClientReusesTheIds the resending loss leaves A and B pending, and the end of the
// client fails both. C then gets id 7, so "done 7" confirms C alone, and "done 8" changes nothing
// because B has already failed. In IdTakenByABirthPacket the untracked message takes over id 1, so
// A fails and the later "done 1" does not revive it.
INSTANTIATE_TEST_SUITE_P(
    Uploader, DeliveryTickets,
    ::testing::Values(
        TicketCase{"OwnCompletion", {"publish A 7", "done 7"}, {{"A", 0}}},
        TicketCase{"OtherMessagesCompleting", {"publish A 7", "done 6", "done 8"}, {{"A", 2}}},
        TicketCase{"AnswerBeforeTheLossStands", {"publish A 7", "done 7", "lost"}, {{"A", 0}}},
        // QoS 0 and 2: nothing the client sends later answers for it.
        TicketCase{"LinkLost", {"publish A 7", "publish B 8", "lost", "done 7"}, {{"A", 1}, {"B", 1}}},
        // QoS 1: the same client sends it again; that acknowledgement counts.
        TicketCase{"ResentAfterTheLoss", {"publish A 7", "publish B 8", "lost resent", "done 8"}, {{"A", 2}, {"B", 0}}},
        // The next client numbers from 1 again: its message 7 is not the old 7.
        TicketCase{"ReplacedClientReusesTheIds",
                   {"publish A 7", "publish B 8", "lost resent", "client ended", "publish C 7", "done 7", "done 8"},
                   {{"A", 1}, {"B", 1}, {"C", 0}}},
        // Ids wrap at 65535 while an old message still waits.
        TicketCase{"IdTakenAgainByTheSameClient", {"publish A 7", "publish B 7", "done 7"}, {{"A", 1}, {"B", 0}}},
        TicketCase{"IdTakenByABirthPacket", {"publish A 1", "untracked 1", "done 1"}, {{"A", 1}}},
        TicketCase{"RefusedPublishGetsNoTicket", {"publish A -1"}, {{"A", 1}}}),
    [](const ::testing::TestParamInfo<TicketCase> &info) { return std::string(info.param.name); });

TEST(DeliveryTicketWait, EndsAtAChangeOrAStop)
{
    int mid = 5;
    const Ticket ticket = ack_publish(publish_with_mid, &mid);
    // The count is read before the thread starts. If the completion arrives before the wait
    // begins, the count already differs and the wait has no reason to block.
    uint64_t seen = ack_changes();
    std::thread network([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ack_completed(5);
    });
    ack_wait_change(seen, std::chrono::seconds(30));
    network.join();
    EXPECT_EQ(ack_state(ticket), 0);
    ack_forget(ticket);
    // Read again so that earlier changes cannot end the second wait. Nothing changes from here on,
    // which leaves the quit flag as the only reason to return early.
    seen = ack_changes();
    quit_flag = true;
    const auto asked = std::chrono::steady_clock::now();
    ack_wait_change(seen, std::chrono::seconds(30));
    // The flag is global and would end the waits of later tests as well.
    quit_flag = false;
    // The bound of 10 s lies well below the 30 s timeout, so it tells a wait ended by the flag
    // from one that ran out, even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
}

std::string gunzip(const std::string &member)
{
    z_stream stream{};
    // Window bits of 15 allow the largest window, and the added 16 makes zlib accept only the gzip
    // format.
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    // The text is unpacked in one call, so it has to fit into this 1 MiB. The large batch below is
    // about 240 KB; a longer text would come back as "<damaged>".
    std::string text(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(member.data()));
    stream.avail_in = static_cast<uInt>(member.size());
    stream.next_out = reinterpret_cast<Bytef *>(&text[0]);
    stream.avail_out = static_cast<uInt>(text.size());
    const int rc = inflate(&stream, Z_FINISH);
    text.resize(stream.total_out);
    // Z_STREAM_END means that the trailer's checksum and length matched. Requiring no input left
    // over also rejects a second member or stray bytes behind the first.
    const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? text : "<damaged>";
}

// One state serves every message: each comes out as a whole gzip member of
// its own, whatever came before it (an empty text, a large repetitive batch).
TEST(BatchGzip, EachMessageIsOneWholeMemberOfItsText)
{
    std::string large = "{\"dID\":\"SLX0001\",\"datatype\":\"1\",\"Data\":[";
    for (int i = 0; i < 5000; ++i)
        large += "{\"dt\":\"2024-05-01 00:00:00\",\"M\":\"C0FFEE00000" + std::to_string(i % 10) + "\"},";
    // The empty object follows the last comma, which keeps the list valid JSON.
    large += "{}]}";
    // The large text comes back after the empty one, so anything left over in the shared state
    // from earlier messages would show in its result.
    for (const std::string &text : {large, std::string("{}"), std::string(), large}) {
        SCOPED_TRACE(text.size());
        std::string member;
        ASSERT_EQ(gzip_batch(text, member), 0);
        ASSERT_GE(member.size(), 18u);  // header and trailer
        EXPECT_EQ(static_cast<unsigned char>(member[0]), 0x1F);
        EXPECT_EQ(static_cast<unsigned char>(member[1]), 0x8B);
        EXPECT_EQ(gunzip(member), text);
        // Only the large text has to shrink. The short ones grow, since header and trailer alone
        // take 18 bytes.
        if (text.size() > 100000) {
            EXPECT_LT(member.size(), text.size() / 10);
        }
    }
}

}  // namespace
