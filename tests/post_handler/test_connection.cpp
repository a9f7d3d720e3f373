// The broker connection of post_handler against the real broker: birth and
// last-will packets, peers and mqtt_status, credentials, pings, stop.
#include "uploader_fixture.h"

#include <csignal>
#include <ctime>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Local time in the same 19-character form as LogDateTime. The fields are zero-padded and run from
// year to second, so comparing two such strings with >= or <= orders them by time. The tests rely
// on that to bracket a packet's time without parsing it.
std::string now_text()
{
    const time_t t = std::time(nullptr);
    struct tm parts;
    localtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// The packet with its LogDateTime replaced by "<time>", and that time.
std::pair<std::string, std::string> split_time(const std::string &packet)
{
    const std::string key = "\"LogDateTime\":\"";
    const size_t at = packet.find(key);
    // A missing key, or fewer than 19 characters after it, gives the packet back unchanged with an
    // empty time. The caller's comparison with identity() then fails and prints the real packet,
    // where substr could have thrown or cut the time short.
    if (at == std::string::npos || packet.size() < at + key.size() + 19)
        return {packet, ""};
    const std::string when = packet.substr(at + key.size(), 19);
    return {packet.substr(0, at + key.size()) + "<time>" + packet.substr(at + key.size() + 19), when};
}

// The expected packet in the form split_time() leaves it, with "<time>" in place of the clock
// value. The comparison is of whole strings, so field order and spacing count too. A test that
// changes the address, versions or client id must adjust this text or spell out its own.
std::string identity(const char *tag)
{
    return std::string("{\"Tag\":\"") + tag +
           "\",\"LogDateTime\":\"<time>\",\"Application\":\"Hardware.SorvikV1\",\"SourceID\":\"SLX0001\","
           "\"Message\":{\"IP\":\"10.64.12.7\",\"FW\":\"1.0.7\",\"HW\":\"SV1-B\"}}";
}

// Everything the uploader prints from the signal onwards; signal 15 is SIGTERM. Each line ends in
// "\n\r", newline first, and the text is compared exactly.
const std::string kStopLines = "Received signal 15\n\rExiting Program\n\rSENSOR : Quiting MQTT Intialization Thread\n\r"
                               "Exiting Program\n\r";

TEST(UploaderConnection, AnnouncesItselfTellsThePeersAndSaysGoodbyeOnStop)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["mqtt.mqtt_qos"] = "2";
    // Taken before the start and again once the packet has arrived, so the birth time must lie
    // between the two. Equality is allowed because the clock text has whole seconds only.
    const std::string before = now_text();
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "BirthPacket", 1, 30s)) << run.output();
    const std::string after = now_text();
    const MqttMessage birth = side.subscriber.messages("/Logs/Info").at(0);
    const auto parts = split_time(birth.payload);
    EXPECT_EQ(parts.first, identity("BirthPacket"));
    EXPECT_GE(parts.second, before);
    EXPECT_LE(parts.second, after);
    EXPECT_EQ(birth.qos, 2);
    EXPECT_FALSE(birth.retain);
    // Only the modem's signal is waited for, and both lists are then read at once. The check
    // therefore also relies on the status process having been signalled by then.
    ASSERT_TRUE(run.modem.wait_for_signals(1, 20s));
    EXPECT_EQ(run.status.signals(), std::vector<std::string>{"SIGUSR2"});
    EXPECT_EQ(run.modem.signals(), std::vector<std::string>{"SIGUSR2"});
    EXPECT_TRUE(eventually([&] { return mqtt_status(run.root) == "1"; }, 10s));
    // Keep-alive: ten times LHI_RATE.
    EXPECT_NE(side.broker.log().find("as SLX0001 (p2, c1, k150)."), std::string::npos) << side.broker.log();

    EXPECT_EQ(run.stop(), 0);
    const std::string out = run.output();
    // If the line is absent, find() gives npos and substr() throws, which fails the test as well.
    EXPECT_EQ(out.substr(out.find("Received signal")), kStopLines);
    // Stopping sends SIGUSR1 to the status process twice but to the modem once. In
    // RefusedCredentialsAreNoConnection, where no connection ever came up, the status process gets
    // just one, so the second belongs to the end of a live connection.
    EXPECT_EQ(run.status.signals(), (std::vector<std::string>{"SIGUSR2", "SIGUSR1", "SIGUSR1"}));
    EXPECT_EQ(run.modem.signals(), (std::vector<std::string>{"SIGUSR2", "SIGUSR1"}));
    EXPECT_TRUE(run.manager.signals().empty());
    EXPECT_EQ(mqtt_status(run.root), "0");
    // An orderly goodbye: the broker keeps the last will to itself.
    EXPECT_TRUE(side.broker.wait_for_log("Client SLX0001 disconnected.", 10s)) << side.broker.log();
    // A will published in spite of the disconnect would need a moment to reach the subscriber;
    // without the pause, the empty list would prove little.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(log_packets(side.subscriber, "LastWillPacket").empty());
}

TEST(UploaderConnection, BrokerPublishesTheLastWillWhenTheUploaderDies)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.root.set_tool_output("ifconfig", "");  // no address on the cellular interface
    const std::string before = now_text();
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "BirthPacket", 1, 30s)) << run.output();
    // SIGKILL cannot be caught, so the uploader has no chance to send a DISCONNECT, and the broker
    // has to publish the will when the connection drops.
    run.daemon.signal(SIGKILL);
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "LastWillPacket", 1, 30s)) << side.broker.log();
    const MqttMessage will = side.subscriber.messages("/Logs/Info").back();
    const auto parts = split_time(will.payload);
    std::string expected = identity("LastWillPacket");
    expected.replace(expected.find("10.64.12.7"), 10, "");
    EXPECT_EQ(parts.first, expected);
    // The time the client was created, not the time of the loss.
    EXPECT_GE(parts.second, before);
    // The will travels to the broker inside the CONNECT request, before any birth packet can be
    // published, so the birth time is its upper limit.
    EXPECT_LE(parts.second, split_time(log_packets(side.subscriber, "BirthPacket")[0]).second);
    EXPECT_EQ(will.qos, 1);
    EXPECT_FALSE(will.retain);
}

TEST(UploaderConnection, PingsEveryLhiRateSecondsWhileConnected)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["device.LHI_RATE"] = "1";
    run.options["mqtt.mqtt_qos"] = "0";
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "Ping", 3, 30s)) << run.output();
    // A ping carries no LogDateTime, so it is compared whole, without split_time().
    for (const std::string &ping : log_packets(side.subscriber, "Ping"))
        EXPECT_EQ(ping, "{\"Tag\":\"Ping\",\"Application\":\"Hardware.SorvikV1\",\"SourceID\":\"SLX0001\"}");
    // The topic holds the birth packet as well as the pings, so this covers the configured QoS for
    // both.
    for (const MqttMessage &message : side.subscriber.messages("/Logs/Info"))
        EXPECT_EQ(message.qos, 0);
    // The keep-alive follows the setting: 10 times an LHI_RATE of 1 gives k10.
    EXPECT_NE(side.broker.log().find("as SLX0001 (p2, c1, k10)."), std::string::npos) << side.broker.log();
    EXPECT_EQ(run.stop(), 0);
}

TEST(UploaderConnection, KeepAliveStopsAtTheProtocolLimit)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["device.LHI_RATE"] = "7000";  // ten times would not fit in 16 bits
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "BirthPacket", 1, 30s)) << run.output();
    // 10 times 7000 is 70000, above the 65535 that the 16-bit keep-alive field can hold. A value
    // that wrapped around would show here as k4464.
    EXPECT_NE(side.broker.log().find("as SLX0001 (p2, c1, k65535)."), std::string::npos) << side.broker.log();
    EXPECT_EQ(run.stop(), 0);
}

// kill(2) takes 0 for the caller's own process group: such an id is skipped,
// or the uploader would signal itself and the test along with it.
TEST(UploaderConnection, SignalsNoProcessGroupForAZeroId)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    ASSERT_EQ(run.start({"0", "0", "0"}, false), 0);
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "BirthPacket", 1, 30s)) << run.output();
    // Leaves time for signals that follow the connection to do their harm before the daemon is
    // checked.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(run.daemon.running());
    EXPECT_EQ(run.stop(), 0);
}

TEST(UploaderConnection, LogsInWithItsCredentials)
{
    UploaderRun run;
    BrokerOptions options;
    options.allow_anonymous = false;
    // The second account is for the test's own subscriber, which could not log in either with
    // anonymous access off. That is why broker and subscriber are started separately below, the
    // latter with a name and password.
    options.users = {{"gateway", "s3cret"}, {"observer", "watch"}};
    BrokerSide side(run.root, options);
    ASSERT_EQ(side.broker.start(), 0);
    ASSERT_EQ(side.subscriber.start(side.broker.port(), "#", "observer", "watch"), 0);
    run.use_port(side.broker.port());
    run.options["mqtt.mqtt_username"] = "gateway";
    run.options["mqtt.mqtt_password"] = "s3cret";
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "BirthPacket", 1, 30s)) << run.output();
    EXPECT_NE(side.broker.log().find("as SLX0001 (p2, c1, k150, u'gateway')."), std::string::npos);
    EXPECT_EQ(run.stop(), 0);
    // Checked after the stop, so the shutdown output is covered too: the password must not be
    // printed.
    EXPECT_EQ(run.output().find("s3cret"), std::string::npos);
}

TEST(UploaderConnection, RefusedCredentialsAreNoConnection)
{
    UploaderRun run;
    BrokerOptions options;
    options.allow_anonymous = false;
    options.users = {{"gateway", "s3cret"}, {"observer", "watch"}};
    BrokerSide side(run.root, options);
    ASSERT_EQ(side.broker.start(), 0);
    ASSERT_EQ(side.subscriber.start(side.broker.port(), "#", "observer", "watch"), 0);
    run.use_port(side.broker.port());
    run.options["mqtt.mqtt_username"] = "gateway";
    run.options["mqtt.mqtt_password"] = "wrong";
    ASSERT_EQ(run.start(), 0);
    // Tried again and again, reported once.
    ASSERT_TRUE(side.broker.wait_for_log("disconnected, not authorised.", 30s, 3)) << side.broker.log();
    // The broker has by now refused at least three attempts, so a count of 1 shows that repeats
    // are not reported again.
    EXPECT_EQ(run.daemon.count_output("QUORIN_ERROR : MQTT Broker : Connection Refused: not authorised.\n\r"), 1)
        << run.output();
    EXPECT_TRUE(log_packets(side.subscriber, "BirthPacket").empty());
    EXPECT_TRUE(run.status.signals().empty());
    EXPECT_TRUE(run.modem.signals().empty());
    EXPECT_EQ(mqtt_status(run.root), "0");
    EXPECT_EQ(run.stop(), 0);
    // With no connection to end, the stop itself accounts for this single SIGUSR1.
    EXPECT_EQ(run.status.signals(), std::vector<std::string>{"SIGUSR1"});
}

TEST(UploaderConnection, SendsNoCredentialsWithoutAUserName)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    run.options["mqtt.mqtt_password"] = "unused";
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "BirthPacket", 1, 30s)) << run.output();
    // The bracket closes right after k150; a user name would follow there, as in u'gateway' above.
    EXPECT_NE(side.broker.log().find("as SLX0001 (p2, c1, k150)."), std::string::npos) << side.broker.log();
    EXPECT_EQ(run.stop(), 0);
}

TEST(UploaderConnection, EscapesItsIdentityInThePackets)
{
    UploaderRun run;
    BrokerSide side(run.root);
    ASSERT_EQ(side.start(), 0);
    run.use_port(side.broker.port());
    // The id is SL"X\1 once C++ has read the literal. In the packets both the quote and the
    // backslash must gain a backslash, giving SL\"X\\1.
    run.options["mqtt.client_id"] = "SL\"X\\1";
    run.options["device.LHI_RATE"] = "1";
    // The firmware version holds a real tab, which JSON does not allow raw inside a string; the
    // birth packet must carry it as \t.
    run.banner = "F037 1.0\t7\nH037 SV1-B\n";
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "Ping", 1, 30s)) << run.output();
    // Only a ping was waited for, so at(0) relies on the birth packet having gone out first; it
    // throws if there is none.
    EXPECT_EQ(split_time(log_packets(side.subscriber, "BirthPacket").at(0)).first,
              "{\"Tag\":\"BirthPacket\",\"LogDateTime\":\"<time>\",\"Application\":\"Hardware.SorvikV1\","
              "\"SourceID\":\"SL\\\"X\\\\1\",\"Message\":{\"IP\":\"10.64.12.7\",\"FW\":\"1.0\\t7\",\"HW\":\"SV1-B\"}}");
    EXPECT_EQ(log_packets(side.subscriber, "Ping").at(0),
              "{\"Tag\":\"Ping\",\"Application\":\"Hardware.SorvikV1\",\"SourceID\":\"SL\\\"X\\\\1\"}");
    EXPECT_EQ(run.stop(), 0);
}

}  // namespace
