// The uploader's timed jobs (each sensor's posting period and the ping) run
// once per period whatever the main loop's pace: while a backlog drains back
// to back, and while large batches cross a slow link.
#include "uploader_fixture.h"

#include "tcp_proxy.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

size_t pings(const BrokerSide &side) { return log_packets(side.subscriber, "Ping").size(); }

// Both sensors drain a long backlog in small batches on the loopback: the
// loop never pauses, and still each job goes once per period.
TEST(UploaderSchedule, PingsOncePerPeriodWhileBothSensorsCatchUp)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["device.LHI_RATE"] = "2";
    run.options["ble.max_rows_upload_S1"] = "5";
    // On a quiet machine both sensors drain 40,000 rows inside the window.
    const int rows = 200000;
    create_ble_table(run.ble_db);
    insert_ble_rows(run.ble_db, 1, rows);
    create_vehicle_table(run.vehicle_db);
    insert_vehicle_rows(run.vehicle_db, 1, rows);
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) > 0 && last_dbid(run.root, 2) > 0; }, 30s))
        << run.output();
    const size_t before = pings(side);
    std::this_thread::sleep_for(10s);
    const size_t during = pings(side) - before;
    EXPECT_LT(last_dbid(run.root, 1), rows) << "the backlog drained before the measurement ended";
    // Five periods of 2 s; the window's edges may cut one either way.
    EXPECT_GE(during, 4u);
    EXPECT_LE(during, 6u);
    EXPECT_EQ(run.stop(), 0);
}

// Sensor 1 drains a backlog back to back over a slow link while sensor 2,
// with less than a batch per period, must still send one batch per period.
TEST(UploaderSchedule, ASensorNotCatchingUpSendsOneBatchPerPeriod)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    TcpProxy proxy("127.0.0.1", side.broker.port());
    ASSERT_EQ(proxy.start(), 0);
    proxy.shape({125000, 125000, 75});
    run.use_port(proxy.port());
    run.options["VehicleData.PR_S2"] = "2";
    const int rows = 40000;
    create_ble_table(run.ble_db);
    insert_ble_rows(run.ble_db, 1, rows);
    create_vehicle_table(run.vehicle_db);
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) > 0 && last_dbid(run.root, 2) == 0; }, 30s))
        << run.output();
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int id = 1; writing; ++id) {
            // Twenty rows a period, less than a batch of fifty.
            insert_vehicle_rows(run.vehicle_db, id, id);
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(1s);
    const size_t before = side.subscriber.payloads("sorvik/vehicle").size();
    std::this_thread::sleep_for(10s);
    const size_t during = side.subscriber.payloads("sorvik/vehicle").size() - before;
    writing = false;
    writer.join();
    EXPECT_LT(last_dbid(run.root, 1), rows) << "the backlog drained before the measurement ended";
    EXPECT_GE(during, 4u);
    EXPECT_LE(during, 6u);
    EXPECT_EQ(run.stop(), 0);
}

// Batches of 2,000 rows (about 380 KB, three seconds each on a 1 Mbit/s
// link) with four in flight: the main loop must not sit in a wait for the
// oldest one through the ping's periods.
TEST(UploaderSchedule, PingsEveryPeriodWhileLargeBatchesCrossASlowLink)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    TcpProxy proxy("127.0.0.1", side.broker.port());
    ASSERT_EQ(proxy.start(), 0);
    proxy.shape({125000, 125000, 75});
    run.use_port(proxy.port());
    run.options["device.LHI_RATE"] = "2";
    run.options["VehicleData.EN_S2"] = "0";
    run.options["ble.max_rows_upload_S1"] = "2000";
    create_ble_table(run.ble_db);
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "BirthPacket", 1, 30s)) << run.output();
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) == 0; }, 20s));
    const int rows = 12000;
    const auto start = std::chrono::steady_clock::now();
    insert_ble_rows(run.ble_db, 1, rows);
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) == rows; }, 120s)) << run.output();
    const auto drained = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    size_t during = 0;
    for (const MqttMessage &message : side.subscriber.messages("/Logs/Info")) {
        if (message.payload.find("\"Tag\":\"Ping\"") != std::string::npos && message.arrived > start &&
            message.arrived < drained + 1s)
            ++during;
    }
    const long long periods = std::chrono::duration_cast<std::chrono::seconds>(drained - start).count() / 2;
    ASSERT_GE(periods, 5) << "the drain was too short to show it";
    EXPECT_GE(static_cast<long long>(during), periods - 1);
    EXPECT_LE(static_cast<long long>(during), periods + 2);
    EXPECT_EQ(run.stop(), 0);
}

} // namespace
