// Batch uploads of both sensors against the real broker: exact messages, QoS,
// batch sizes, DBID order, the cursor databases.
#include "uploader_fixture.h"

#include "sql.h"

#include <gtest/gtest.h>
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
