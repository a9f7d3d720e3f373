// The common library's MQTT routines against the real broker.
#include "broker.h"
#include "test_root.h"

#include "mqtt.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Drives the connect, abort and publish routines with a client handle of its own, against a broker
// started by the test or a port without a listener. Client owns one mosquitto handle under the
// fixed id routine-test, which the broker's log is searched for. The abort flag is shared by all
// the tests and stays set after an abort, so the fixture calls allow_connect before each one.
// Results are judged by return value, elapsed time and the connect_idle flag.
struct Client {
    Client() : handle(mosquitto_new("routine-test", true, nullptr)) {}
    ~Client() { mosquitto_destroy(handle); }
    struct mosquitto *handle;
};

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class MqttRoutines : public ::testing::Test {
protected:
    static void SetUpTestSuite() { mosquitto_lib_init(); }
    void SetUp() override { allow_connect(); }
};

// With no loop running nobody can acknowledge the abort, so abort_connect must not wait for it.
TEST_F(MqttRoutines, AbortBeforeAnyConnectLoopReturnsAtOnce)
{
    const auto start = std::chrono::steady_clock::now();
    abort_connect();
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_TRUE(connect_abort.load());
}

TEST_F(MqttRoutines, ConnectsAtTheFirstAttemptToAReachableBroker)
{
    TestRoot root;
    Broker broker(root.path() + "/broker");
    ASSERT_EQ(broker.start(), 0);
    Client client;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mqtt_connect_retry(client.handle, "127.0.0.1", broker.port(), 150), 0);
    // One attempt, no two-second pause.
    EXPECT_LT(seconds_since(start), 1.5);
    EXPECT_TRUE(connect_idle.load());
    // No loop thread runs here, so the handshake is driven by hand for up to a second.
    for (int i = 0; i < 5; ++i)
        mosquitto_loop(client.handle, 200, 1);
    // c1 is the clean session flag given to mosquitto_new, k150 the keepalive given to
    // mqtt_connect_retry.
    EXPECT_TRUE(broker.wait_for_log("as routine-test (p2, c1, k150)", 10s)) << broker.log();
}

TEST_F(MqttRoutines, StopDuringThePauseEndsTheLoopWithoutAnotherAttempt)
{
    const int port = free_loopback_port();  // nothing listens there
    Client client;
    std::atomic<int> result{-1};
    std::thread loop([&] { result = mqtt_connect_retry(client.handle, "127.0.0.1", port, 60); });
    // Time for the first attempt to be refused and the pause to begin.
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    abort_connect();
    // abort_connect returns only once the loop has noticed.
    EXPECT_TRUE(connect_idle.load());
    // About 1.7 of the pause's two seconds remain, so a loop sleeping it out would miss this
    // limit.
    EXPECT_LT(seconds_since(start), 1.0);
    // An idle loop may not have stored its result yet; only the join guarantees that.
    loop.join();
    EXPECT_EQ(result, 1);
}

TEST_F(MqttRoutines, PublishesAnEmptyTextAsAZeroLengthPayloadAndKeepsItsId)
{
    TestRoot root;
    Broker broker(root.path() + "/broker");
    ASSERT_EQ(broker.start(), 0);
    MqttSubscriber subscriber;
    ASSERT_EQ(subscriber.start(broker.port(), "t/#"), 0);
    Client client;
    ASSERT_EQ(mqtt_connect_retry(client.handle, "127.0.0.1", broker.port(), 60), 0);
    ASSERT_EQ(mosquitto_loop_start(client.handle), MOSQ_ERR_SUCCESS);
    int first = 0, second = 0;
    EXPECT_EQ(mqtt_publish_text(client.handle, "t/empty", "", 1, &first), 0);
    EXPECT_EQ(mqtt_publish_text(client.handle, "t/text", "{\"a\":1}", 2, &second), 0);
    EXPECT_NE(first, second);
    ASSERT_TRUE(subscriber.wait_for_count("t/text", 1, 10s));
    const auto empty = subscriber.messages("t/empty");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].payload, "");
    EXPECT_EQ(empty[0].qos, 1);
    EXPECT_FALSE(empty[0].retain);
    EXPECT_EQ(subscriber.messages("t/text")[0].payload, "{\"a\":1}");
    // A topic the client rejects is an error, not a crash.
    EXPECT_EQ(mqtt_publish_text(client.handle, "t/#", "x", 0), 1);
    // Disconnecting first lets the loop thread end by itself; the unforced stop below would
    // otherwise block.
    mosquitto_disconnect(client.handle);
    mosquitto_loop_stop(client.handle, false);
}

}  // namespace
