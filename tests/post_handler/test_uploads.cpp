// Batch uploads of both sensors against the real broker: exact messages, QoS,
// batch sizes, DBID order, the cursor databases.
#include "uploader_fixture.h"

#include "sql.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

class UploadQos : public ::testing::TestWithParam<int> {};

TEST_P(UploadQos, SendsBothTablesInDbidOrderSplitIntoBatchesAndMovesTheCursors)
{
    const int qos = GetParam();
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["mqtt.mqtt_qos"] = std::to_string(qos);
    run.options["ble.max_rows_upload_S1"] = "3";
    create_ble_table(run.ble_db);
    insert_ble_rows(run.ble_db, 1, 7);
    create_vehicle_table(run.vehicle_db);
    insert_vehicle_rows(run.vehicle_db, 1, 5);
    ASSERT_EQ(run.start(), 0);

    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/ble", 3, 60s)) << run.output();
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/vehicle", 2, 60s)) << run.output();
    EXPECT_TRUE(eventually([&] { return last_dbid(run.root, 1) == 7 && last_dbid(run.root, 2) == 5; }, 20s));
    std::this_thread::sleep_for(2s);  // nothing more comes
    EXPECT_EQ(side.subscriber.payloads("sorvik/ble"),
              (std::vector<std::string>{ble_batch("SLX0001", 1, 3), ble_batch("SLX0001", 4, 6),
                                        ble_batch("SLX0001", 7, 7)}));
    EXPECT_EQ(side.subscriber.payloads("sorvik/vehicle"),
              (std::vector<std::string>{vehicle_batch("SLX0001", 1, 3), vehicle_batch("SLX0001", 4, 5)}));
    for (const char *topic : {"sorvik/ble", "sorvik/vehicle"}) {
        for (const MqttMessage &message : side.subscriber.messages(topic)) {
            EXPECT_EQ(message.qos, qos);
            EXPECT_FALSE(message.retain);
        }
    }
    EXPECT_EQ(sql_rows(run.root.at("/tmp/sensor1_lastptr.db"), "SELECT LASTDBID, DBID FROM LastPtr"),
              (SqlRows{{"7", "1"}}));
    EXPECT_EQ(run.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Uploader, UploadQos, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int> &info) { return "Qos" + std::to_string(info.param); });

struct CompressCase {
    const char *name;
    int qos;
    const char *catch_up;
    const char *compress;
};

class UploadCompressed : public ::testing::TestWithParam<CompressCase> {};

// With mqtt_compress 1 every batch of both sensors is one gzip member whose
// content is exactly the plain message for the same rows; the other packets
// stay plain JSON. With 0 every message is the plain one, byte for byte.
TEST_P(UploadCompressed, BatchesDecompressToTheExactPlainMessage)
{
    const CompressCase &c = GetParam();
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["mqtt.mqtt_qos"] = std::to_string(c.qos);
    run.options["mqtt.catch_up"] = c.catch_up;
    run.options["mqtt.mqtt_compress"] = c.compress;
    run.options["mqtt.mqtt_row_ids"] = "1";
    run.options["ble.max_rows_upload_S1"] = "10";
    run.options["device.LHI_RATE"] = "1";
    create_ble_table(run.ble_db);
    insert_ble_rows(run.ble_db, 1, 23);
    create_vehicle_table(run.vehicle_db);
    insert_vehicle_rows(run.vehicle_db, 1, 12);
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) == 23 && last_dbid(run.root, 2) == 12; }, 60s))
        << run.output();
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/ble", 3, 20s));
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/vehicle", 2, 20s));
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "Ping", 1, 20s));
    const auto with_ids = [](std::string batch) {
        // The fixture's objects end with "D"; with row ids "id" follows.
        for (size_t at = batch.find("{\"dt\":\"2024-05-"); at != std::string::npos;
             at = batch.find("{\"dt\":\"2024-05-", at + 1)) {
            const size_t end = batch.find('}', at);
            const int id = dbids_in({batch.substr(at, end + 1 - at)}).at(0);
            const std::string member = ",\"id\":\"" + std::to_string(id) + "\"";
            batch.insert(end, member);
        }
        return batch;
    };
    const std::vector<std::string> ble = {with_ids(ble_batch("SLX0001", 1, 10)), with_ids(ble_batch("SLX0001", 11, 20)),
                                          with_ids(ble_batch("SLX0001", 21, 23))};
    const std::vector<std::string> vehicle = {with_ids(vehicle_batch("SLX0001", 1, 10)),
                                              with_ids(vehicle_batch("SLX0001", 11, 12))};
    const bool compressed = std::string(c.compress) == "1";
    for (const char *topic : {"sorvik/ble", "sorvik/vehicle"}) {
        const std::vector<std::string> got = side.subscriber.payloads(topic);
        EXPECT_EQ(batch_jsons(got), topic[7] == 'b' ? ble : vehicle) << topic;
        for (const std::string &payload : got)
            EXPECT_EQ(is_gzip(payload), compressed) << topic;
    }
    for (const std::string &payload : side.subscriber.payloads("/Logs/Info"))
        EXPECT_EQ(payload.front(), '{') << payload;
    EXPECT_NE(run.output().find(std::string("MQTT Compress\t\t\t= ") + c.compress + "\n\r"), std::string::npos)
        << run.output();
    EXPECT_EQ(run.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Uploader, UploadCompressed,
                         ::testing::Values(CompressCase{"Qos1CatchUp", 1, "1", "1"},
                                           CompressCase{"Qos1OnePerPeriod", 1, "0", "1"},
                                           CompressCase{"Qos0CatchUp", 0, "1", "1"},
                                           CompressCase{"Qos0OnePerPeriod", 0, "0", "1"},
                                           CompressCase{"OffIsThePlainMessage", 1, "1", "0"}),
                         [](const ::testing::TestParamInfo<CompressCase> &info) { return std::string(info.param.name); });

TEST(UploaderUploads, OpensAHistoryFileThatAppearsLaterAndSendsRowsAsTheyCome)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["VehicleData.EN_S2"] = "0";
    run.options["ble.PR_S1"] = "1";
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "BirthPacket", 1, 30s)) << run.output();
    std::this_thread::sleep_for(1500ms);
    create_ble_table(run.ble_db);
    insert_ble_rows(run.ble_db, 1, 1);
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/ble", 1, 30s)) << run.output();
    insert_ble_rows(run.ble_db, 2, 4);
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/ble", 2, 30s)) << run.output();
    EXPECT_EQ(side.subscriber.payloads("sorvik/ble"),
              (std::vector<std::string>{ble_batch("SLX0001", 1, 1), ble_batch("SLX0001", 2, 4)}));
    EXPECT_TRUE(eventually([&] { return last_dbid(run.root, 1) == 4; }, 20s));
    // A disabled sensor is never opened.
    EXPECT_FALSE(file_exists(run.root.at("/tmp/sensor2_lastptr.db")));
    EXPECT_EQ(run.stop(), 0);
    // Nothing of the channels' own shows on the console.
    EXPECT_EQ(run.output().find("QUORIN_ERROR"), std::string::npos) << run.output();
}

TEST(UploaderUploads, SendsRowsAgainAfterARestartAndKeepsTheStoredCursorUntilThen)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["VehicleData.EN_S2"] = "0";
    create_ble_table(run.ble_db);
    insert_ble_rows(run.ble_db, 3, 4);  // 1 and 2 were sent and deleted before
    const std::string cursor = run.root.at("/tmp/sensor1_lastptr.db");
    sql_exec(cursor, "CREATE TABLE LastPtr(LASTDBID INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"
                     "INSERT INTO LastPtr VALUES (2,1);");
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/ble", 1, 30s)) << run.output();
    EXPECT_EQ(side.subscriber.payloads("sorvik/ble")[0], ble_batch("SLX0001", 3, 4));
    EXPECT_TRUE(eventually([&] { return last_dbid(run.root, 1) == 4; }, 20s));
    EXPECT_EQ(run.stop(), 0);
}

TEST(UploaderUploads, EscapesStoredTextAndSendsNullsAsEmptyTexts)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["mqtt.client_id"] = "SL\"X\\1";
    create_ble_table(run.ble_db);
    sql_exec(run.ble_db, "INSERT INTO BLE VALUES('2024-05-01 12:00:00','AA\"BB',-60,'02\\01',NULL,3,40,0,1);"
                         "INSERT INTO BLE VALUES('2024-05-01 12:00:01',NULL,-60,'0201','1,2',3,40,0,2);");
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/ble", 1, 30s)) << run.output();
    EXPECT_EQ(side.subscriber.payloads("sorvik/ble")[0],
              "{\"dID\":\"SL\\\"X\\\\1\",\"datatype\":\"1\",\"Data\":[{\"dt\":\"2024-05-01 12:00:00\",\"M\":\"AA\\\"BB\","
              "\"R\":\"-60\",\"PL\":\"02\\\\01\",\"G\":\"\",\"GL\":\"3\",\"S\":\"40\",\"D\":\"0\"}]}");
    // The row without MAC is skipped; it is the last, so the cursor stays before it.
    EXPECT_TRUE(eventually([&] { return last_dbid(run.root, 1) == 1; }, 20s));
    EXPECT_EQ(run.stop(), 0);
}

// A broker and 95 BLE rows waiting: nine and a half batches of ten, one
// batch per 15 s period without catch-up, and no vehicle data in the way.
void prepare_ble_backlog(UploaderRun &run, BrokerSide &side)
{
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["VehicleData.EN_S2"] = "0";
    run.options["ble.PR_S1"] = "15";
    run.options["ble.max_rows_upload_S1"] = "10";
    create_ble_table(run.ble_db);
    insert_ble_rows(run.ble_db, 1, 95);
}

// A backlog of more than a batch goes back to back, within one posting
// period; once less than a batch waits, batches go once per period again.
TEST(UploaderCatchUp, DrainsABacklogThenReturnsToOneBatchPerPeriod)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_NO_FATAL_FAILURE(prepare_ble_backlog(run, side));
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/ble", 1, 30s)) << run.output();
    // The other nine batches in less than the period that the second alone
    // would wait for without catch-up.
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) == 95; }, 10s))
        << last_dbid(run.root, 1) << "\n" << run.output();
    std::vector<std::string> expected;
    for (int first = 1; first <= 95; first += 10)
        expected.push_back(ble_batch("SLX0001", first, std::min(first + 9, 95)));
    EXPECT_EQ(side.subscriber.payloads("sorvik/ble"), expected);
    // Less than a batch now waits for the next period. Periods fall on whole
    // multiples of PR_S1 on the wall clock: add the rows early in one, so
    // that its end is not what sends them.
    ASSERT_TRUE(eventually([] { const long s = static_cast<long>(std::time(nullptr) % 15); return s >= 1 && s <= 9; },
                           20s));
    insert_ble_rows(run.ble_db, 96, 98);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(side.subscriber.payloads("sorvik/ble").size(), expected.size());
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/ble", expected.size() + 1, 60s)) << run.output();
    EXPECT_EQ(side.subscriber.payloads("sorvik/ble").back(), ble_batch("SLX0001", 96, 98));
    EXPECT_EQ(run.stop(), 0);
}

TEST(UploaderCatchUp, SwitchedOffSendsOneBatchPerPeriod)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_NO_FATAL_FAILURE(prepare_ble_backlog(run, side));
    run.options["mqtt.catch_up"] = "0";
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/ble", 1, 30s)) << run.output();
    std::this_thread::sleep_for(5s);
    // Periods fall on whole multiples of PR_S1, so the first batch may go
    // just before a period starts and the second right at it; a catch-up
    // would have sent all ten by now.
    const std::vector<std::string> got = side.subscriber.payloads("sorvik/ble");
    ASSERT_FALSE(got.empty());
    EXPECT_LE(got.size(), 2u);
    EXPECT_EQ(got.front(), ble_batch("SLX0001", 1, 10));
    if (got.size() == 2) {
        EXPECT_EQ(got.back(), ble_batch("SLX0001", 11, 20));
    }
    EXPECT_NE(run.output().find("Catch Up\t\t\t= 0\n\r"), std::string::npos) << run.output();
    EXPECT_EQ(run.stop(), 0);
}

// A stop in the middle of a long catch-up ends as quickly as any other.
TEST(UploaderCatchUp, StopDuringCatchUpEndsPromptly)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["mqtt.mqtt_qos"] = "2";
    run.options["ble.max_rows_upload_S1"] = "5";
    const int rows = 50000;
    create_ble_table(run.ble_db);
    insert_ble_rows(run.ble_db, 1, rows);
    create_vehicle_table(run.vehicle_db);
    insert_vehicle_rows(run.vehicle_db, 1, rows);
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) >= 100 && last_dbid(run.root, 2) >= 100; }, 60s))
        << run.output();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(run.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    EXPECT_LT(last_dbid(run.root, 1), rows);
    // Every row up to each cursor reached the broker (its copy may trail
    // the acknowledgement by a moment).
    for (const char *topic : {"sorvik/ble", "sorvik/vehicle"}) {
        const long long cursor = last_dbid(run.root, topic[7] == 'b' ? 1 : 2);
        int missing = 0;
        EXPECT_TRUE(eventually([&] {
            const std::vector<int> ids = dbids_in(side.subscriber.payloads(topic));
            const std::set<int> got(ids.begin(), ids.end());
            missing = 0;
            for (long long id = 1; id <= cursor && missing == 0; ++id) {
                if (got.count(static_cast<int>(id)) == 0)
                    missing = static_cast<int>(id);
            }
            return missing == 0;
        }, 10s)) << topic << ": LASTDBID " << cursor << " but row " << missing << " never arrived";
    }
}

// With mqtt_row_ids each object also names its row, so that a backend can
// drop the copies that a restart sends again; nothing else changes.
TEST(UploaderUploads, RowIdsOptionAddsEachRowsDbidToBothSensorsObjects)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["mqtt.mqtt_row_ids"] = "1";
    create_ble_table(run.ble_db);
    insert_ble_rows(run.ble_db, 41, 42);
    create_vehicle_table(run.vehicle_db);
    insert_vehicle_rows(run.vehicle_db, 7, 7);
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/ble", 1, 30s)) << run.output();
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/vehicle", 1, 30s)) << run.output();
    const auto with_id = [](std::string object, int id) {
        object.pop_back();
        return object + ",\"id\":\"" + std::to_string(id) + "\"}";
    };
    EXPECT_EQ(side.subscriber.payloads("sorvik/ble")[0],
              "{\"dID\":\"SLX0001\",\"datatype\":\"1\",\"Data\":[" + with_id(ble_object(41), 41) + "," +
                  with_id(ble_object(42), 42) + "]}");
    EXPECT_EQ(side.subscriber.payloads("sorvik/vehicle")[0],
              "{\"dID\":\"SLX0001\",\"datatype\":\"2\",\"Data\":[" + with_id(vehicle_object(7), 7) + "]}");
    EXPECT_NE(run.output().find("\n\rMQTT Row IDs\t\t\t= 1\n\r"), std::string::npos) << run.output();
    EXPECT_EQ(run.stop(), 0);
}

// A row without its MAC is never sent; a whole batch of them at the head of
// the table must not hold back the rows behind it.
TEST(UploaderUploads, SkippedRowsAtTheHeadDoNotStallTheSensor)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["VehicleData.EN_S2"] = "0";
    run.options["ble.max_rows_upload_S1"] = "3";
    create_ble_table(run.ble_db);
    for (int id = 1; id <= 3; ++id)
        ASSERT_TRUE(sql_exec(run.ble_db, "INSERT INTO BLE VALUES('2024-05-01 12:00:00',NULL,-60,'02','1,2',3,40,0," +
                                             std::to_string(id) + ");"));
    insert_ble_rows(run.ble_db, 4, 8);
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) == 8; }, 60s)) << run.output();
    EXPECT_EQ(side.subscriber.payloads("sorvik/ble"),
              (std::vector<std::string>{ble_batch("SLX0001", 4, 6), ble_batch("SLX0001", 7, 8)}));
    EXPECT_EQ(run.stop(), 0);
}

// Peak resident memory of a running process in KiB, -1 when unknown.
long long peak_memory_kib(pid_t pid)
{
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 6);
}

// A long backlog with a rows-per-batch value far beyond it: messages stay
// under their byte limit, memory stays bounded, and every row arrives.
TEST(UploaderUploads, LongBacklogGoesInMessagesOfBoundedSize)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["VehicleData.EN_S2"] = "0";
    run.options["ble.max_rows_upload_S1"] = "1000000";
    const int rows = 200000;
    create_ble_table(run.ble_db);
    insert_ble_rows(run.ble_db, 1, rows);
    // The address sanitizer holds freed blocks back for reuse (256 MiB by
    // default), which would make every batch count towards the peak.
    const char *sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string saved = sanitizer != nullptr ? sanitizer : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
    const int started = run.start();
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) == rows; }, 300s)) << run.output();
    const long long peak = peak_memory_kib(run.daemon.pid());
    std::printf("post_handler peak resident memory after a %d-row backlog: %lld KiB\n", rows, peak);
    // The rows as one message would be about 40 MB, held two or three times
    // over; bounded messages keep the whole process (sanitizers included)
    // well under that.
    EXPECT_GT(peak, 0);
    EXPECT_LT(peak, 80 * 1024);
    ASSERT_TRUE(eventually([&] { return dbids_in(side.subscriber.payloads("sorvik/ble")).size() >= size_t(rows); },
                           30s));
    const std::vector<std::string> payloads = side.subscriber.payloads("sorvik/ble");
    EXPECT_GT(payloads.size(), 1u);
    for (const std::string &payload : payloads)
        EXPECT_LE(payload.size(), 1048576u);
    std::vector<int> ids = dbids_in(payloads);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ASSERT_EQ(ids.size(), size_t(rows));
    EXPECT_EQ(ids.front(), 1);
    EXPECT_EQ(ids.back(), rows);
    EXPECT_EQ(run.stop(), 0);
}

// The "M" of every received object, in the order received.
std::vector<std::string> macs_in(const std::vector<std::string> &payloads)
{
    std::vector<std::string> macs;
    for (const std::string &payload : payloads) {
        for (size_t at = payload.find("\"M\":\""); at != std::string::npos; at = payload.find("\"M\":\"", at + 1)) {
            const size_t start = at + 5;
            macs.push_back(payload.substr(start, payload.find('"', start) - start));
        }
    }
    return macs;
}

// Identifiers never go back, so a long-lived history passes 2^31: the batch
// query and the stored cursor must go on past it, not restart or turn negative.
TEST(UploaderUploads, RowIdsPastTwoToTheThirtyFirstAreSentOnceAndTheCursorFollows)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["VehicleData.EN_S2"] = "0";
    run.options["ble.max_rows_upload_S1"] = "4";
    create_ble_table(run.ble_db);
    const long long before = 2147483640;  // the next row is 2^31 - 7
    const int rows = 20;
    ASSERT_TRUE(sql_exec(run.ble_db, "INSERT INTO sqlite_sequence(name, seq) VALUES ('BLE', " + std::to_string(before) +
                                         ");"
                                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                         std::to_string(rows) +
                                         ") INSERT INTO BLE SELECT '2024-05-01 00:00:00', 'M' || i, -50, '02', "
                                         "'1.0,2.0', 3, 0, 0, NULL FROM n;"));
    ASSERT_EQ(sql_int(run.ble_db, "SELECT MAX(DBID) FROM BLE"), before + rows);
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) == before + rows; }, 60s)) << run.output();
    std::this_thread::sleep_for(2s);  // nothing is sent again
    std::vector<std::string> expected;
    for (int i = 1; i <= rows; ++i)
        expected.push_back("M" + std::to_string(i));
    EXPECT_EQ(macs_in(side.subscriber.payloads("sorvik/ble")), expected);
    EXPECT_EQ(sql_rows(run.root.at("/tmp/sensor1_lastptr.db"), "SELECT LASTDBID FROM LastPtr"),
              (SqlRows{{std::to_string(before + rows)}}));
    EXPECT_EQ(run.stop(), 0);
}

}  // namespace
