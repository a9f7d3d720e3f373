// post_handler from its command line to the end of its configuration: exact
// console lines and exit statuses, without a broker.
#include "uploader_fixture.h"

#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Starts the uploader with chosen arguments, options and banner text, then compares its console
// output, exit status, mqtt_status and the signals its peers received. The parameterised suites
// follow a start through its stages: the command line, the configuration and the setup of the MQTT
// client; single tests cover accepted ids, a configuration without its package and a start that
// runs until it is stopped. Each test has its own UploaderRun and changes it before start(), and
// the failure tests wait for the exit before they read the output.
std::string usage()
{
    return "Quorin Post Handler\n\r========================\n\rVerison 1.2\n\rUsage:\n\r" + built_program("post_handler") +
           " <System Manager Process ID> <Status Process ID> < Modem Handler PID>\n\r";
}

// The length check must come first: for a text shorter than the tail the subtraction would wrap
// round and compare would throw.
bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct CommandLineCase {
    const char *name;
    std::vector<std::string> args;
    std::string lines;  // before the usage text
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// The whole output is compared, so the usage text must follow the error directly and nothing may
// come after it.
TEST_P(CommandLine, PrintsTheErrorAndTheUsageAndEndsWithStatusOne)
{
    const CommandLineCase &c = GetParam();
    UploaderRun run;
    ASSERT_EQ(run.start(c.args, false), 0);
    EXPECT_EQ(run.daemon.wait_exit(30s), 1);
    EXPECT_EQ(run.output(), c.lines + usage());
    EXPECT_EQ(mqtt_status(run.root), "") << "configuration touched";
}

// A leading zero selects octal, so 08 fails on its digit 8, while 4294967296 is 2 to the power of
// 32, one more than an unsigned 32-bit number can hold. A refused id gives two lines, the
// converter's reason and then what the value was meant to be. The lambda at the end names the
// tests after their cases; googletest needs these names to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Uploader, CommandLine,
    ::testing::Values(
        CommandLineCase{"NoArguments", {}, "QUORIN_ERROR : Insufficient number of arguments\n\r"},
        CommandLineCase{"TwoArguments", {"1", "2"}, "QUORIN_ERROR : Insufficient number of arguments\n\r"},
        // The third argument is not even parsed after the second failed.
        CommandLineCase{"SecondNotANumber", {"1", "abc", "x"}, "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid PID Number\n"},
        CommandLineCase{"ThirdBadOctal", {"1", "2", "08"}, "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid PID Number\n"},
        CommandLineCase{"FirstOutOfRange", {"4294967296", "2", "3"}, "QUORIN_ERROR : Out of range\nQUORIN_ERROR : Invalid PID Number\n"},
        CommandLineCase{"NegativeFirst", {"-1", "2", "3"}, "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid PID Number\n"}),
    [](const ::testing::TestParamInfo<CommandLineCase> &info) { return std::string(info.param.name); });

// Closes the output of every start that fails in its configuration; the tests append it to the
// cause they expect.
const std::string kFailed =
    "QUORIN_ERROR : Cannot Read configuration file\n\rQUORIN_ERROR : Closing Program due to Configuration Failure\n\r";

TEST(UploaderStart, TakesHexAndOctalIdsIgnoresAFourthArgumentAndGoesOnToTheConfiguration)
{
    UploaderRun run;
    // Without options the first configuration read fails. Status 4 instead of 1 therefore shows
    // that the ids 0x10 (16) and 010 (8) and the extra argument were accepted.
    run.options.clear();
    ASSERT_EQ(run.start({"1", "0x10", "010", "extra"}, false), 0);
    EXPECT_EQ(run.daemon.wait_exit(30s), 4);
    EXPECT_EQ(run.output(), "QUORIN_ERROR : Cannot Read Parameter\n\r" + kFailed);
}

// In the test above the package exists but is empty; here it is absent, which adds a line with the
// full name of the first option looked up.
TEST(UploaderStart, WithoutItsPackageNamesTheLookupThatFailed)
{
    UploaderRun run;
    run.with_config = false;
    ASSERT_EQ(run.start({"1", "2", "3"}, false), 0);
    EXPECT_EQ(run.daemon.wait_exit(30s), 4);
    EXPECT_EQ(run.output(), "QUORIN_ERROR : Cannot Lookup for sorviklite_config.@mqtt[0].mqtt_server_addr\n\r"
                            "QUORIN_ERROR : Cannot Read Parameter\n\r" + kFailed);
}

struct ConfigCase {
    const char *name;
    // Laid over the fixture's options one by one, so a case lists only what differs from a working
    // configuration.
    std::map<std::string, std::string> changes;
    std::string banner;     // empty: the fixture's
    // Ends just before kFailed, which the test adds itself.
    std::string tail;       // the output's last lines
    const char *status;     // mqtt_status afterwards ("" when never written)
};

class ConfigFailure : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigFailure, EndsWithStatusFourWithoutTellingThePeers)
{
    const ConfigCase &c = GetParam();
    UploaderRun run;
    for (const auto &change : c.changes)
        run.options[change.first] = change.second;
    // An empty banner field keeps the fixture's text, "none" stands for an empty banner, and
    // anything else replaces the text.
    if (!c.banner.empty())
        run.banner = c.banner == "none" ? "" : c.banner;
    ASSERT_EQ(run.start(), 0);
    EXPECT_EQ(run.daemon.wait_exit(30s), 4);
    // Only the end is compared, because the options echoed before the failure differ from case to
    // case. Many tails begin with the last option echoed, which pins down where reading stopped.
    EXPECT_TRUE(ends_with(run.output(), c.tail + kFailed)) << run.output();
    EXPECT_EQ(mqtt_status(run.root), c.status);
    // This line belongs to the shutdown sequence. Its absence, together with the two empty signal
    // lists, shows that a configuration failure ends the process without that sequence.
    EXPECT_EQ(run.output().find("Exiting Program"), std::string::npos);
    EXPECT_TRUE(run.status.signals().empty());
    EXPECT_TRUE(run.modem.signals().empty());
}

// The tails follow the order in which options are read: in QosMissing the port 1883 is still
// echoed, then the read of the QoS level fails. A value that is no number gives two lines, the
// converter's and the option's, while a number outside the allowed set gives only the option's:
// mqtt_tls "2" prints one line, catch_up "yes" prints two. The hardware version is looked up
// before the firmware version, so NoBannerFile, which lacks both, ends with the hardware error.
INSTANTIATE_TEST_SUITE_P(
    Uploader, ConfigFailure,
    ::testing::Values(
        ConfigCase{"ServerMissing", {{"mqtt.mqtt_server_addr", kAbsent}}, "", "QUORIN_ERROR : Cannot Read Parameter\n\r", ""},
        ConfigCase{"PortNotANumber", {{"mqtt.mqtt_server_port", "18x"}}, "",
                   "MQTT Password\t\t\t= \n\rQUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid MQTT Server Port\n", ""},
        ConfigCase{"QosMissing", {{"mqtt.mqtt_qos", kAbsent}}, "",
                   "MQTT SERVER Port\t\t= 1883\n\rQUORIN_ERROR : Cannot Read Parameter\n\r", ""},
        // Required and numeric although its value is never used.
        ConfigCase{"KeepAliveNotANumber", {{"mqtt.keep_alive_timeout", "soon"}}, "",
                   "MQTT QOS Level\t= 1\n\rQUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid MQTT Server Keep Alive Timeout\n", ""},
        // Fifteen characters do not fit the client id's fourteen.
        ConfigCase{"ClientIdTooLong", {{"mqtt.client_id", "SLX000000000001"}}, "",
                   "MQTT Topic\t\t\t= sorvik/ble\n\rQUORIN_ERROR : Value too long for sorviklite_config.@mqtt[0].client_id\n\r"
                   "QUORIN_ERROR : Cannot Read Parameter\n\r", ""},
        ConfigCase{"MaxRowsNotANumber", {{"ble.max_rows_upload_S1", "many"}}, "",
                   "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid Sensor 1 Max Rows to upload Value\n", ""},
        // No test of presence for EN_S2: the number converter rejects the empty text.
        ConfigCase{"EnableSensor2Missing", {{"VehicleData.EN_S2", kAbsent}}, "",
                   "Sensor 1 Max Rows\t\t= 50\n\rQUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid Enable Sensor 2 Value\n", ""},
        ConfigCase{"PostingRate2Negative", {{"VehicleData.PR_S2", "-5"}}, "",
                   "Enable Enable Sensor 2\t\t= 1\n\rQUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid Sensor 2 Posting Rate Value\n", ""},
        ConfigCase{"LhiRateMissing", {{"device.LHI_RATE", kAbsent}}, "", "QUORIN_ERROR : Cannot Read Parameter\n\r", ""},
        ConfigCase{"TlsNotZeroOrOne", {{"mqtt.mqtt_tls", "2"}}, "", "LHI Rate\t\t\t= 15\n\rQUORIN_ERROR : Invalid MQTT TLS Value\n", ""},
        ConfigCase{"CatchUpNotZeroOrOne", {{"mqtt.catch_up", "yes"}}, "",
                   "LHI Rate\t\t\t= 15\n\rQUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid Catch Up Value\n", ""},
        // Options added later are echoed only when the file has them.
        ConfigCase{"RowIdsNotZeroOrOne", {{"mqtt.mqtt_row_ids", "2"}}, "",
                   "LHI Rate\t\t\t= 15\n\rQUORIN_ERROR : Invalid MQTT Row IDs Value\n", ""},
        ConfigCase{"RowIdsBadAfterCatchUp", {{"mqtt.catch_up", "0"}, {"mqtt.mqtt_row_ids", "on"}}, "",
                   "Catch Up\t\t\t= 0\n\rQUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid MQTT Row IDs Value\n", ""},
        ConfigCase{"CompressNotZeroOrOne", {{"mqtt.mqtt_compress", "9"}}, "",
                   "LHI Rate\t\t\t= 15\n\rQUORIN_ERROR : Invalid MQTT Compress Value\n", ""},
        ConfigCase{"TlsWithoutCaFile", {{"mqtt.mqtt_tls", "1"}}, "",
                   "MQTT TLS\t\t\t= 1\n\rQUORIN_ERROR : Cannot Read Parameter\n\r", ""},
        ConfigCase{"TlsKeyWithoutCertificate", {{"mqtt.mqtt_tls", "1"}, {"mqtt.mqtt_cafile", "/ca.crt"}, {"mqtt.mqtt_keyfile", "/k.pem"}}, "",
                   "MQTT Key File\t\t\t= /k.pem\n\rQUORIN_ERROR : Invalid MQTT TLS Certificate and Key Pair\n", ""},
        // mqtt_status is written before the versions are read.
        ConfigCase{"NoFirmwareLine", {}, "Quorin gateway\nH037 SV1-B\n",
                   "QUORIN_ERROR : Firmware Version not found\n\rQUORIN_ERROR : Cannot get firmware version\n\r", "0"},
        ConfigCase{"NoHardwareLine", {}, "F037 1.0.7\n",
                   "LHI Rate\t\t\t= 15\n\rQUORIN_ERROR : Firmware Version not found\n\rQUORIN_ERROR : Cannot get Hardware version\n\r", "0"},
        ConfigCase{"NoBannerFile", {}, "none",
                   "QUORIN_ERROR : Firmware Version not found\n\rQUORIN_ERROR : Cannot get Hardware version\n\r", "0"}),
    [](const ::testing::TestParamInfo<ConfigCase> &info) { return std::string(info.param.name); });

struct ClientCase {
    const char *name;
    std::map<std::string, std::string> changes;
    // Everything from this line to the end of the output is compared; the echo before it is
    // ignored.
    const char *line;
};

class ClientSetupFailure : public ::testing::TestWithParam<ClientCase> {};

// The connection thread gives up, and the process ends with status 1 after
// its whole shutdown sequence.
TEST_P(ClientSetupFailure, EndsWithStatusOneAfterTheShutdownSequence)
{
    UploaderRun run;
    // Nothing listens on this port, so the failure has to come from the client's own setup and not
    // from a broker's answer.
    run.use_port(free_loopback_port());
    for (const auto &change : GetParam().changes)
        run.options[change.first] = change.second;
    ASSERT_EQ(run.start(), 0);
    EXPECT_EQ(run.daemon.wait_exit(30s), 1);
    const std::string out = run.output();
    const size_t at = out.find(GetParam().line);
    // Must stop the test here, since substr would throw if the line had not been found.
    ASSERT_NE(at, std::string::npos) << out;
    // Fixes the order of the end: the connection thread reports that it quits before the process
    // prints its last line.
    EXPECT_EQ(out.substr(at), std::string(GetParam().line) + "SENSOR : Quiting MQTT Intialization Thread\n\rExiting Program\n\r");
    // Unlike a configuration failure, this one does tell the status process, exactly once.
    EXPECT_EQ(run.status.signals(), std::vector<std::string>{"SIGUSR1"});
    EXPECT_EQ(mqtt_status(run.root), "0");
}

// Both values pass the configuration and fail only when the client is set up. The byte 0xff never
// occurs in UTF-8, yet the id is just four bytes long and so within the length limit; the CA
// file's path is accepted as text and found unusable only when the TLS options are applied.
INSTANTIATE_TEST_SUITE_P(
    Uploader, ClientSetupFailure,
    ::testing::Values(
        // The client library takes only UTF-8 client ids.
        ClientCase{"ClientIdNotUtf8", {{"mqtt.client_id", "SLX\xff"}}, "QUORIN_ERROR : Cannot Create MQTT Client\n\r"},
        ClientCase{"CaFileMissing", {{"mqtt.mqtt_tls", "1"}, {"mqtt.mqtt_cafile", "/nonexistent/ca.crt"}},
                   "QUORIN_ERROR : Cannot Set MQTT TLS Options\n\r"}),
    [](const ::testing::TestParamInfo<ClientCase> &info) { return std::string(info.param.name); });

TEST(UploaderStart, EchoesTheConfigurationWithThePasswordMaskedAndStopsOnSigterm)
{
    UploaderRun run;
    const int port = free_loopback_port();  // nothing listens there
    run.options["mqtt.mqtt_server_port"] = std::to_string(port);
    // An absent user name is no error, unlike an absent server address; it is echoed as an empty
    // value.
    run.options["mqtt.mqtt_username"] = kAbsent;
    run.options["mqtt.mqtt_password"] = "s3cr3t-pass";
    // Here and in the posting rate below the base prefix counts: 0x1 is echoed as 1 and 010 as 8.
    run.options["mqtt.mqtt_qos"] = "0x1";
    run.options["ble.PR_S1"] = "010";
    // Two F037 lines must not upset the version lookup; the output does not show which of them is
    // taken.
    run.banner = "Quorin gateway\nF037 0.9.0\nH037 SV1-A\nF037 1.0.7\n";
    ASSERT_EQ(run.start(), 0);
    // The last line echoed with these options, so the whole echo is out once it appears.
    ASSERT_TRUE(run.daemon.wait_for_output("LHI Rate", 30s)) << run.output();
    const std::string db1 = run.root.path() + "/s1.db", db2 = run.root.path() + "/s2.db";
    const std::string echo = "MQTT SERVER\t\t\t= 127.0.0.1\n\r"
                             "MQTT Username\t\t\t= \n\r"
                             "MQTT Password\t\t\t= ********\n\r"
                             "MQTT SERVER Port\t\t= " + std::to_string(port) + "\n\r"
                             "MQTT QOS Level\t= 1\n\r"
                             "MQTT Keep Alive Timeout\t\t= 150\n\r"
                             "MQTT Topic\t\t\t= sorvik/ble\n\r"
                             "Sorvik Lite ID\t\t= SLX0001\n\r"
                             "Enable Enable Sensor 1\t\t= 1\n\r"
                             "Sensor 1 Posting Rate\t\t= 8\n\r"
                             "Sensor 1 DB Path\t\t= " + db1 + "\n\r"
                             "Sensor 1 Max Rows\t\t= 50\n\r"
                             "Enable Enable Sensor 2\t\t= 1\n\r"
                             "Sensor 2 Posting Rate\t\t= 0\n\r"
                             "MQTT Topic\t\t\t= sorvik/vehicle\n\r"
                             "Sensor 2 DB Path\t\t= " + db2 + "\n\r"
                             "LHI Rate\t\t\t= 15\n\r";
    // Leaves time for a refused connection attempt, which would show up in the comparison below if
    // it printed anything.
    std::this_thread::sleep_for(1500ms);
    // The broker is unreachable: attempts go on silently, nobody is told.
    EXPECT_EQ(run.output(), echo);
    EXPECT_EQ(mqtt_status(run.root), "0");
    // A requested stop gives status 0 even though no connection was ever made; a failed client
    // setup gives 1.
    EXPECT_EQ(run.stop(), 0);
    // Signal 15 is SIGTERM. "Exiting Program" is expected twice, once in answer to the signal and
    // once after the connection thread has quit.
    EXPECT_EQ(run.output(), echo + "Received signal 15\n\rExiting Program\n\r"
                                   "SENSOR : Quiting MQTT Intialization Thread\n\rExiting Program\n\r");
    EXPECT_EQ(run.output().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(run.status.signals(), std::vector<std::string>{"SIGUSR1"});
    EXPECT_TRUE(run.modem.signals().empty());
    EXPECT_TRUE(run.manager.signals().empty());
    EXPECT_EQ(mqtt_status(run.root), "0");
}

}  // namespace
