// The uploader over a link that the test cuts, stalls or takes away: the
// cursor database never moves past a row that the broker did not confirm.
#include "uploader_fixture.h"

#include "tcp_proxy.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// An uploader whose broker connection runs through a proxy.
class LinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(side_.start(), 0);
        proxy_ = std::make_unique<TcpProxy>("127.0.0.1", side_.broker.port());
        ASSERT_EQ(proxy_->start(), 0);
        run_.use_port(proxy_->port());
        run_.options["VehicleData.EN_S2"] = "0";
        create_ble_table(run_.ble_db);
    }
    void start_connected()
    {
        ASSERT_EQ(run_.start(), 0);
        ASSERT_TRUE(wait_for_log_packets(side_.subscriber, "BirthPacket", 1, 30s)) << run_.output();
        // The channel opens one loop after the connection; give it that loop.
        ASSERT_TRUE(eventually([&] { return last_dbid(run_.root, 1) == 0; }, 20s));
    }
    std::set<int> received() const
    {
        const std::vector<int> ids = dbids_in(side_.subscriber.payloads("sorvik/ble"));
        return std::set<int>(ids.begin(), ids.end());
    }
    // Every row up to `last` has reached the broker (its copy may trail the
    // acknowledgement by a moment).
    bool received_up_to(long long last) const
    {
        return eventually(
            [&] {
                const std::set<int> got = received();
                for (int id = 1; id <= last; ++id) {
                    if (got.count(id) == 0)
                        return false;
                }
                return true;
            },
            10s);
    }

    UploaderRun run_;
    BrokerSide side_{run_.root};
    std::unique_ptr<TcpProxy> proxy_;
};

TEST_F(LinkTest, CursorMovesOnlyAfterTheBrokerAcknowledged)
{
    start_connected();
    proxy_->stall(true);
    insert_ble_rows(run_.ble_db, 1, 3);
    std::this_thread::sleep_for(3s);  // the batch is out, its acknowledgement cannot come back
    EXPECT_EQ(last_dbid(run_.root, 1), 0);
    EXPECT_TRUE(received().empty());
    proxy_->stall(false);
    ASSERT_TRUE(side_.subscriber.wait_for_count("sorvik/ble", 1, 30s));
    EXPECT_EQ(side_.subscriber.payloads("sorvik/ble")[0], ble_batch("SLX0001", 1, 3));
    EXPECT_TRUE(eventually([&] { return last_dbid(run_.root, 1) == 3; }, 20s));
    EXPECT_EQ(run_.stop(), 0);
}

TEST_F(LinkTest, StopDuringAStalledAcknowledgementEndsPromptlyAndKeepsTheCursor)
{
    start_connected();
    proxy_->stall(true);
    insert_ble_rows(run_.ble_db, 1, 3);
    std::this_thread::sleep_for(2s);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(run_.stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    EXPECT_EQ(last_dbid(run_.root, 1), 0);
    EXPECT_NE(run_.output().find("SENSOR : Quiting MQTT Intialization Thread\n\rExiting Program\n\r"), std::string::npos);
    EXPECT_EQ(mqtt_status(run_.root), "0");
    // The connection that was up has ended, whether or not its DISCONNECT
    // got out: the modem supervisor hears of it as after any other end.
    EXPECT_EQ(run_.modem.signals(), (std::vector<std::string>{"SIGUSR2", "SIGUSR1"}));
    EXPECT_EQ(run_.status.signals(), (std::vector<std::string>{"SIGUSR2", "SIGUSR1", "SIGUSR1"}));
}

// Bytes on their way to `port` that the other side has not taken yet: what
// waits in the sending sockets and in the receiving ones (a stalled proxy
// reads nothing).
long long bytes_held_towards(int port)
{
    std::istringstream table(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // header
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, ":%04X", static_cast<unsigned>(port));
    const auto on_port = [&](const std::string &address) {
        return address.size() > 5 && address.compare(address.size() - 5, 5, port_text) == 0;
    };
    long long held = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state == "0A")  // listening
            continue;
        const size_t colon = queues.find(':');
        if (on_port(remote))
            held += std::stoll(queues.substr(0, colon), nullptr, 16);
        if (on_port(local))
            held += std::stoll(queues.substr(colon + 1), nullptr, 16);
    }
    return held;
}

enum class Disruption { Released, Cut, BrokerRestart };

class BatchesInFlight : public LinkTest, public ::testing::WithParamInterface<Disruption> {};

// A backlog goes out as several batches before the first acknowledgement;
// whatever then happens to the link, no row is left unsent and LASTDBID
// never passes a batch the broker did not acknowledge.
TEST_P(BatchesInFlight, LoseNoRowAndKeepTheCursorBehindTheAcknowledgements)
{
    run_.options["ble.max_rows_upload_S1"] = "10";
    start_connected();
    proxy_->stall(true);
    const int rows = 100;
    insert_ble_rows(run_.ble_db, 1, rows);
    // More than one batch of ten rows (each about 2 KB) waits on the stalled link.
    const long long one_batch = static_cast<long long>(ble_batch("SLX0001", 1, 10).size());
    EXPECT_TRUE(eventually([&] { return bytes_held_towards(proxy_->port()) > 2 * one_batch; }, 30s))
        << bytes_held_towards(proxy_->port());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(last_dbid(run_.root, 1), 0);
    switch (GetParam()) {
    case Disruption::Released:
        proxy_->stall(false);
        break;
    case Disruption::Cut:
        proxy_->refuse(true);
        proxy_->cut();
        proxy_->stall(false);
        ASSERT_TRUE(run_.modem.wait_for_signals(2, 30s));
        EXPECT_EQ(last_dbid(run_.root, 1), 0);
        proxy_->refuse(false);
        break;
    case Disruption::BrokerRestart:
        proxy_->refuse(true);
        side_.broker.stop();
        proxy_->cut();
        proxy_->stall(false);
        ASSERT_TRUE(run_.modem.wait_for_signals(2, 30s));
        EXPECT_EQ(last_dbid(run_.root, 1), 0);
        ASSERT_EQ(side_.broker.start(), 0);
        ASSERT_TRUE(side_.subscriber.wait_subscribed(2, 30s));
        proxy_->refuse(false);
        break;
    }
    ASSERT_TRUE(eventually([&] { return last_dbid(run_.root, 1) == rows; }, 60s)) << run_.output();
    EXPECT_TRUE(received_up_to(rows));
    EXPECT_EQ(run_.stop(), 0);
}

std::string disruption_name(const ::testing::TestParamInfo<Disruption> &info)
{
    switch (info.param) {
    case Disruption::Released: return "StallReleased";
    case Disruption::Cut: return "LinkCut";
    case Disruption::BrokerRestart: return "BrokerRestart";
    }
    return "";
}

INSTANTIATE_TEST_SUITE_P(Uploader, BatchesInFlight,
                         ::testing::Values(Disruption::Released, Disruption::Cut, Disruption::BrokerRestart),
                         disruption_name);

TEST_F(LinkTest, BrokerRestartIsReportedAndNoRowIsLost)
{
    // Out of reach at start: attempts go on silently and nobody is told anything.
    proxy_->refuse(true);
    ASSERT_EQ(run_.start(), 0);
    insert_ble_rows(run_.ble_db, 1, 3);
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(run_.status.signals().empty());
    EXPECT_EQ(mqtt_status(run_.root), "0");
    EXPECT_EQ(run_.output().find("QUORIN_ERROR"), std::string::npos) << run_.output();
    proxy_->refuse(false);
    ASSERT_TRUE(wait_for_log_packets(side_.subscriber, "BirthPacket", 1, 30s)) << run_.output();
    ASSERT_TRUE(eventually([&] { return last_dbid(run_.root, 1) == 3; }, 30s));
    EXPECT_TRUE(eventually([&] { return mqtt_status(run_.root) == "1"; }, 10s));

    // The broker goes away; the uploader is kept out until the subscriber is back.
    proxy_->refuse(true);
    side_.broker.stop();
    ASSERT_TRUE(run_.modem.wait_for_signals(2, 30s));
    EXPECT_TRUE(eventually([&] { return mqtt_status(run_.root) == "0"; }, 10s));
    insert_ble_rows(run_.ble_db, 4, 6);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(last_dbid(run_.root, 1), 3);
    ASSERT_EQ(side_.broker.start(), 0);
    ASSERT_TRUE(side_.subscriber.wait_subscribed(2, 30s));
    proxy_->refuse(false);

    ASSERT_TRUE(wait_for_log_packets(side_.subscriber, "BirthPacket", 2, 30s)) << run_.output();
    ASSERT_TRUE(eventually([&] { return last_dbid(run_.root, 1) == 6; }, 30s)) << run_.output();
    EXPECT_TRUE(received_up_to(6));
    EXPECT_TRUE(eventually([&] { return mqtt_status(run_.root) == "1"; }, 10s));
    const std::vector<std::string> cycle = {"SIGUSR2", "SIGUSR1", "SIGUSR2"};
    EXPECT_EQ(run_.status.signals(), cycle);
    EXPECT_EQ(run_.modem.signals(), cycle);
    EXPECT_EQ(run_.stop(), 0);
}

TEST_F(LinkTest, CutDuringAStalledAcknowledgementLosesNoRow)
{
    start_connected();
    proxy_->stall(true);
    insert_ble_rows(run_.ble_db, 1, 3);
    std::this_thread::sleep_for(1500ms);
    // The link dies while the batch waits for its acknowledgement.
    proxy_->refuse(true);
    proxy_->cut();
    proxy_->stall(false);
    ASSERT_TRUE(run_.status.wait_for_signals(2, 30s));
    insert_ble_rows(run_.ble_db, 4, 6);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(last_dbid(run_.root, 1), 0);
    proxy_->refuse(false);
    ASSERT_TRUE(eventually([&] { return last_dbid(run_.root, 1) == 6; }, 30s)) << run_.output();
    EXPECT_TRUE(received_up_to(6));
    EXPECT_EQ(run_.stop(), 0);
}

// A client that fails beyond repair is replaced, and the messages it still
// held are gone with it: the batch they carried must be read again.
TEST(UploaderLink, BatchHeldByAReplacedClientIsReadAgain)
{
    UploaderRun run;
    BrokerOptions options;
    options.tls = true;
    BrokerSide side(run.root, options);
    ASSERT_EQ(side.start(), 0);
    TcpProxy proxy("127.0.0.1", side.broker.tls_port());
    ASSERT_EQ(proxy.start(), 0);
    run.use_port(proxy.port());
    run.options["mqtt.mqtt_tls"] = "1";
    run.options["mqtt.mqtt_cafile"] = side.broker.ca().cert;
    run.options["VehicleData.EN_S2"] = "0";
    create_ble_table(run.ble_db);
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "BirthPacket", 1, 30s)) << run.output();
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) == 0; }, 20s));

    proxy.stall(true);
    insert_ble_rows(run.ble_db, 1, 3);
    std::this_thread::sleep_for(1500ms);
    // The link dies with the batch in flight, and the next attempts meet a
    // server that does not speak TLS: the handshake fails, the client goes.
    proxy.refuse(true);
    proxy.cut();
    proxy.stall(false);
    proxy.retarget(side.broker.port());
    proxy.refuse(false);
    ASSERT_TRUE(run.daemon.wait_for_output("A TLS error occurred", 30s)) << run.output();
    insert_ble_rows(run.ble_db, 4, 6);
    std::this_thread::sleep_for(2s);
    proxy.retarget(side.broker.tls_port());
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "BirthPacket", 2, 30s)) << run.output();
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) == 6; }, 30s)) << run.output();
    const std::vector<int> ids = dbids_in(side.subscriber.payloads("sorvik/ble"));
    for (int id = 1; id <= 6; ++id)
        EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << "row " << id << " never reached the broker";
    EXPECT_EQ(run.stop(), 0);
}

// Both sensors with batches in flight through one link. Rows are told apart
// by sensor: a cursor may only pass rows of its own topic that arrived.
class BothSensorsLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        run_.options["ble.max_rows_upload_S1"] = "10";
        create_ble_table(run_.ble_db);
        create_vehicle_table(run_.vehicle_db);
    }
    void start_through(TcpProxy &proxy)
    {
        run_.use_port(proxy.port());
        ASSERT_EQ(run_.start(), 0);
        ASSERT_TRUE(wait_for_log_packets(side_->subscriber, "BirthPacket", 1, 30s)) << run_.output();
        ASSERT_TRUE(eventually([&] { return last_dbid(run_.root, 1) == 0 && last_dbid(run_.root, 2) == 0; }, 20s));
    }
    static const char *topic(int sensor) { return sensor == 1 ? "sorvik/ble" : "sorvik/vehicle"; }
    std::map<int, int> copies(int sensor) const
    {
        std::map<int, int> count;
        for (const int id : dbids_in(side_->subscriber.payloads(topic(sensor))))
            ++count[id];
        return count;
    }
    // The first row up to `last` that never arrived, or 0.
    int missing_up_to(int sensor, long long last) const
    {
        const std::map<int, int> got = copies(sensor);
        for (int id = 1; id <= last; ++id) {
            if (got.count(id) == 0)
                return id;
        }
        return 0;
    }
    // Records both cursors every 50 ms until stopped.
    void watch_cursors()
    {
        watcher_ = std::thread([this] {
            while (watching_) {
                for (int sensor = 1; sensor <= 2; ++sensor) {
                    const long long last = last_dbid(run_.root, sensor);
                    std::lock_guard<std::mutex> lock(seen_mutex_);
                    seen_[sensor].push_back(last);
                }
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    void stop_watching()
    {
        watching_ = false;
        if (watcher_.joinable())
            watcher_.join();
    }
    void TearDown() override { stop_watching(); }
    // Every cursor value seen covers only rows that reached the broker.
    void expect_cursors_covered_by_arrivals()
    {
        for (int sensor = 1; sensor <= 2; ++sensor) {
            long long highest = 0;
            for (const long long last : seen_[sensor])
                highest = std::max(highest, last);
            // Copies trail acknowledgements by a moment.
            EXPECT_TRUE(eventually([&] { return missing_up_to(sensor, highest) == 0; }, 10s))
                << "sensor " << sensor << ": LASTDBID reached " << highest << " but row "
                << missing_up_to(sensor, highest) << " never reached the broker";
        }
    }

    UploaderRun run_;
    std::unique_ptr<BrokerSide> side_;
    std::thread watcher_;
    std::atomic<bool> watching_{true};
    std::mutex seen_mutex_;
    std::map<int, std::vector<long long>> seen_;
};

// The client is replaced while both sensors have batches in flight: the new
// client numbers its messages from 1 again, and no acknowledgement of its
// messages may confirm a batch that the old one lost.
TEST_F(BothSensorsLink, ReplacedClientWithBothSensorsInFlightConfirmsNoLostRow)
{
    BrokerOptions options;
    options.tls = true;
    side_ = std::make_unique<BrokerSide>(run_.root, options);
    ASSERT_EQ(side_->start(), 0);
    TcpProxy proxy("127.0.0.1", side_->broker.tls_port());
    ASSERT_EQ(proxy.start(), 0);
    run_.options["mqtt.mqtt_tls"] = "1";
    run_.options["mqtt.mqtt_cafile"] = side_->broker.ca().cert;
    // Sensor 2 catches up back to back until the cut, then waits for its
    // period while sensor 1 already sends on the new client.
    run_.options["VehicleData.PR_S2"] = "5";
    ASSERT_NO_FATAL_FAILURE(start_through(proxy));
    watch_cursors();
    for (int round = 0; round < 3; ++round) {
        const int first = round * 60 + 1, last = round * 60 + 60;
        proxy.stall(true);
        insert_ble_rows(run_.ble_db, first, last);
        insert_vehicle_rows(run_.vehicle_db, first, last);
        std::this_thread::sleep_for(2s);
        // The link dies with both windows full, and the next attempt meets a
        // server that does not speak TLS: the client is replaced.
        proxy.refuse(true);
        proxy.cut();
        proxy.stall(false);
        proxy.retarget(side_->broker.port());
        proxy.refuse(false);
        ASSERT_TRUE(run_.daemon.wait_for_output("A TLS error occurred", 30s, round + 1)) << run_.output();
        proxy.retarget(side_->broker.tls_port());
        ASSERT_TRUE(wait_for_log_packets(side_->subscriber, "BirthPacket", round + 2, 30s)) << run_.output();
        ASSERT_TRUE(eventually([&] { return last_dbid(run_.root, 1) == last && last_dbid(run_.root, 2) == last; },
                               60s))
            << last_dbid(run_.root, 1) << " " << last_dbid(run_.root, 2) << "\n" << run_.output();
    }
    stop_watching();
    expect_cursors_covered_by_arrivals();
    EXPECT_EQ(run_.stop(), 0);
}

// A window of batches in flight: at most 8, and no more once 32 KiB are.
struct WindowCase {
    const char *name;
    int rows_per_batch;
    int rows;
    int in_flight[3];  // batches of sensor 1 and 2 that fill the window
};

class FullWindowsCut : public BothSensorsLink, public ::testing::WithParamInterface<WindowCase> {};

// A cut after the broker took a full window of batches of each sensor but
// before its acknowledgements came back: the client sends them again on its
// new connection and their acknowledgements confirm them. Each of those rows
// arrives twice, and no row more often: the rows are not read again.
TEST_P(FullWindowsCut, SendsEachRowInFlightAtMostOnceMore)
{
    const WindowCase &c = GetParam();
    run_.options["ble.max_rows_upload_S1"] = std::to_string(c.rows_per_batch);
    side_ = std::make_unique<BrokerSide>(run_.root);
    ASSERT_EQ(side_->start(), 0);
    TcpProxy proxy("127.0.0.1", side_->broker.port());
    ASSERT_EQ(proxy.start(), 0);
    ASSERT_NO_FATAL_FAILURE(start_through(proxy));
    watch_cursors();
    // Slow enough both ways that the acknowledgements are still on their way
    // when the broker has the whole window of both sensors.
    proxy.shape({0, 0, 2500});
    insert_ble_rows(run_.ble_db, 1, c.rows);
    insert_vehicle_rows(run_.vehicle_db, 1, c.rows);
    for (int sensor = 1; sensor <= 2; ++sensor)
        ASSERT_TRUE(side_->subscriber.wait_for_count(topic(sensor), c.in_flight[sensor], 30s)) << run_.output();
    proxy.refuse(true);
    proxy.cut();
    EXPECT_EQ(last_dbid(run_.root, 1), 0);
    EXPECT_EQ(last_dbid(run_.root, 2), 0);
    for (int sensor = 1; sensor <= 2; ++sensor) {
        // The window was full: nothing beyond it went out.
        EXPECT_EQ(side_->subscriber.payloads(topic(sensor)).size(), static_cast<size_t>(c.in_flight[sensor]))
            << "sensor " << sensor;
    }
    proxy.shape({});
    ASSERT_TRUE(run_.modem.wait_for_signals(2, 30s));
    proxy.refuse(false);
    ASSERT_TRUE(eventually([&] { return last_dbid(run_.root, 1) == c.rows && last_dbid(run_.root, 2) == c.rows; },
                           90s))
        << last_dbid(run_.root, 1) << " " << last_dbid(run_.root, 2) << "\n" << run_.output();
    std::this_thread::sleep_for(1s);
    stop_watching();
    expect_cursors_covered_by_arrivals();
    for (int sensor = 1; sensor <= 2; ++sensor) {
        int extra = 0;
        for (const auto &row : copies(sensor))
            extra += row.second - 1;
        RecordProperty("rows_again_sensor" + std::to_string(sensor), extra);
        EXPECT_EQ(missing_up_to(sensor, c.rows), 0) << "sensor " << sensor;
        EXPECT_LE(extra, c.in_flight[sensor] * c.rows_per_batch)
            << "sensor " << sensor << ": " << side_->subscriber.payloads(topic(sensor)).size() << " messages";
    }
    EXPECT_EQ(run_.stop(), 0);
}

// Ten-row batches (1.4 and 1.1 KB) fill the window by count, fifty-row ones
// (6.7 and 5.3 KB) by bytes.
INSTANTIATE_TEST_SUITE_P(Uploader, FullWindowsCut,
                         ::testing::Values(WindowCase{"EightSmallBatches", 10, 100, {0, 8, 8}},
                                           WindowCase{"ThirtyTwoKilobytes", 50, 500, {0, 5, 7}}),
                         [](const ::testing::TestParamInfo<WindowCase> &info) { return std::string(info.param.name); });

TEST_F(LinkTest, CursorNeverPassesAnUnacknowledgedRowWhileTheLinkKeepsBreaking)
{
    run_.options["mqtt.mqtt_qos"] = "2";
    run_.options["ble.max_rows_upload_S1"] = "4";
    start_connected();
    std::atomic<bool> writing{true};
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int id = 1; writing; ++id) {
            insert_ble_rows(run_.ble_db, id, id);
            written = id;
            std::this_thread::sleep_for(120ms);
        }
    });
    std::vector<long long> seen;
    for (int round = 0; round < 6; ++round) {
        std::this_thread::sleep_for(900ms);
        if (round % 2 == 0)
            proxy_->stall(true);
        std::this_thread::sleep_for(600ms);
        proxy_->cut();
        proxy_->stall(false);
        seen.push_back(last_dbid(run_.root, 1));
    }
    writing = false;
    writer.join();
    for (const long long last : seen)
        EXPECT_TRUE(received_up_to(last)) << "LASTDBID " << last << " passed a row the broker never had";
    ASSERT_TRUE(eventually([&] { return last_dbid(run_.root, 1) == written; }, 60s))
        << last_dbid(run_.root, 1) << " of " << written << "\n" << run_.output();
    EXPECT_TRUE(received_up_to(written));
    EXPECT_EQ(run_.stop(), 0);
}

}  // namespace
