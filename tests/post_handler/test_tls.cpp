// The uploader's TLS option against a broker with a throwaway CA: the server
// certificate and host name are always checked.
#include "uploader_fixture.h"

#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Runs the uploader with TLS switched on against a broker whose certificate names and client
// certificate demand are chosen by the test. tls_broker prepares the broker's options, BrokerSide
// starts the broker with a subscriber, and use_tls then copies the TLS port and a CA file into the
// uploader's options, so it comes after side.start() and before run.start(). Accepted connections
// are proved by what reaches the subscriber, refused ones by the uploader's error line and the
// lack of a birth packet.
BrokerOptions tls_broker(const std::string &alt_names = "IP:127.0.0.1,DNS:localhost", bool client_certificate = false)
{
    BrokerOptions options;
    options.tls = true;
    options.tls_alt_names = alt_names;
    options.require_certificate = client_certificate;
    return options;
}

// The CA file is passed separately from the broker so that a test can make the uploader trust a
// different CA.
void use_tls(UploaderRun &run, const Broker &broker, const std::string &cafile)
{
    run.use_port(broker.tls_port());
    run.options["mqtt.mqtt_tls"] = "1";
    run.options["mqtt.mqtt_cafile"] = cafile;
}

TEST(UploaderTls, ConnectsWithTheRightCaAndUploads)
{
    UploaderRun run;
    BrokerSide side(run.root, tls_broker());
    ASSERT_EQ(side.start(), 0);
    use_tls(run, side.broker, side.broker.ca().cert);
    // No vehicle table is created in this test, so sensor 2 is switched off.
    run.options["VehicleData.EN_S2"] = "0";
    create_ble_table(run.ble_db);
    insert_ble_rows(run.ble_db, 1, 2);
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/ble", 1, 30s)) << run.output();
    EXPECT_EQ(side.subscriber.payloads("sorvik/ble")[0], ble_batch("SLX0001", 1, 2));
    // Read without a wait of its own: the birth packet must be there by the time the first batch
    // is.
    EXPECT_EQ(log_packets(side.subscriber, "BirthPacket").size(), 1u);
    // The client certificate and key are optional; with neither set they are echoed empty and the
    // start goes on.
    EXPECT_NE(run.output().find("LHI Rate\t\t\t= 15\n\rMQTT TLS\t\t\t= 1\n\rMQTT CA File\t\t\t= " +
                                side.broker.ca().cert + "\n\rMQTT Certificate File\t\t= \n\rMQTT Key File\t\t\t= \n\r"),
              std::string::npos)
        << run.output();
    // The subscriber may see the batch before the uploader has recorded its progress, hence the
    // polling.
    EXPECT_TRUE(eventually([&] { return last_dbid(run.root, 1) == 2; }, 20s));
    EXPECT_EQ(run.stop(), 0);
}

// Compressed batches go through TLS like any other payload, both sensors.
TEST(UploaderTls, CompressedBatchesOfBothSensorsCrossTls)
{
    UploaderRun run;
    BrokerSide side(run.root, tls_broker());
    ASSERT_EQ(side.start(), 0);
    use_tls(run, side.broker, side.broker.ca().cert);
    run.options["mqtt.mqtt_compress"] = "1";
    create_ble_table(run.ble_db);
    insert_ble_rows(run.ble_db, 1, 60);
    create_vehicle_table(run.vehicle_db);
    insert_vehicle_rows(run.vehicle_db, 1, 3);
    ASSERT_EQ(run.start(), 0);
    ASSERT_TRUE(eventually([&] { return last_dbid(run.root, 1) == 60 && last_dbid(run.root, 2) == 3; }, 30s))
        << run.output();
    // The recorded ids tell what the uploader has finished; the subscriber gets its copy from the
    // broker separately.
    ASSERT_TRUE(side.subscriber.wait_for_count("sorvik/vehicle", 1, 10s));
    const std::vector<std::string> ble = side.subscriber.payloads("sorvik/ble");
    // With 50 rows to a batch, 60 rows make two: 1 to 50 and 51 to 60.
    ASSERT_EQ(ble.size(), 2u);
    EXPECT_TRUE(is_gzip(ble[0]) && is_gzip(ble[1]));
    EXPECT_EQ(batch_jsons(ble), (std::vector<std::string>{ble_batch("SLX0001", 1, 50), ble_batch("SLX0001", 51, 60)}));
    EXPECT_EQ(batch_jsons(side.subscriber.payloads("sorvik/vehicle")),
              std::vector<std::string>{vehicle_batch("SLX0001", 1, 3)});
    EXPECT_EQ(run.stop(), 0);
}

TEST(UploaderTls, PresentsItsClientCertificateWhenConfigured)
{
    UploaderRun run;
    BrokerSide side(run.root, tls_broker("IP:127.0.0.1", true));
    ASSERT_EQ(side.start(), 0);
    TlsPair client;
    ASSERT_EQ(make_test_certificate(run.root.path(), "gateway", side.broker.ca(), "", client), 0);
    use_tls(run, side.broker, side.broker.ca().cert);
    run.options["mqtt.mqtt_certfile"] = client.cert;
    run.options["mqtt.mqtt_keyfile"] = client.key;
    ASSERT_EQ(run.start(), 0);
    // The broker demands a client certificate, so a birth packet can arrive only if the pair was
    // presented and accepted.
    ASSERT_TRUE(wait_for_log_packets(side.subscriber, "BirthPacket", 1, 30s)) << run.output();
    // The key file is shown by its path only.
    EXPECT_NE(run.output().find("MQTT Key File\t\t\t= " + client.key + "\n\r"), std::string::npos);
    // These words stand in the header of a PEM key, so they would appear if the file's content
    // were printed.
    EXPECT_EQ(run.output().find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(run.stop(), 0);
}

struct RejectCase {
    const char *name;
    const char *alt_names;  // of the broker's certificate
    bool other_ca;          // the uploader trusts another CA
};

class UploaderTlsRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(UploaderTlsRejects, ABrokerItCannotVerifyAndSaysWhy)
{
    UploaderRun run;
    BrokerSide side(run.root, tls_broker(GetParam().alt_names));
    ASSERT_EQ(side.start(), 0);
    TlsPair other;
    ASSERT_EQ(make_test_ca(run.root.path(), "other-ca", other), 0);
    use_tls(run, side.broker, GetParam().other_ca ? other.cert : side.broker.ca().cert);
    ASSERT_EQ(run.start(), 0);
    // Attempts go on; the reason is reported once.
    ASSERT_TRUE(side.broker.wait_for_log("OpenSSL Error", 30s, 3)) << side.broker.log();
    // Gives the uploader time to print its own line after the broker has logged the failure.
    std::this_thread::sleep_for(200ms);
    const std::string line = "QUORIN_ERROR : Cannot connect to MQTT broker : A TLS error occurred.";
    // Counted after repeated failures, so a message printed at each attempt would give more than
    // one.
    EXPECT_EQ(run.daemon.count_output(line), 1) << run.output();
    EXPECT_NE(run.output().find("certificate verify failed"), std::string::npos) << run.output();
    EXPECT_TRUE(log_packets(side.subscriber, "BirthPacket").empty());
    EXPECT_TRUE(run.status.signals().empty());
    EXPECT_EQ(mqtt_status(run.root), "0");
    EXPECT_EQ(run.stop(), 0);
}

// Each case breaks one check only. WrongCa has matching names but an unknown issuer; WrongHostName
// has the right issuer, but its certificate names broker.invalid, not the address the uploader
// connects to.
INSTANTIATE_TEST_SUITE_P(Uploader, UploaderTlsRejects,
                         ::testing::Values(RejectCase{"WrongCa", "IP:127.0.0.1,DNS:localhost", true},
                                           RejectCase{"WrongHostName", "DNS:broker.invalid", false}),
                         [](const ::testing::TestParamInfo<RejectCase> &info) { return std::string(info.param.name); });

}  // namespace
