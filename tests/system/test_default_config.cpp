// The default configuration files shipped in the board package: they parse
// with the project's own UCI reader, hold every option the daemons read with
// a comment on each, and every daemon that reads configuration starts with
// them.
#include "config.h"
#include "console.h"
#include "gpio_board.h"
#include "process.h"
#include "test_root.h"
#include "uci.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

using namespace std::chrono_literals;

namespace {

const char *const kPackages[] = {"sorviklite_config", "sorvikv1-vehicle_config"};

std::string shipped(const std::string &package)
{
    return read_file(source_dir() + "/packaging/openwrt/files/" + package);
}

// The shipped file with its commented-out example options switched on.
std::string with_examples(const std::string &text)
{
    std::string out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find_first_not_of(" \t");
        if (at != std::string::npos && (line.compare(at, 7, "#option") == 0 || line.compare(at, 5, "#list") == 0))
            line.erase(at, 1);
        out += line + "\n";
    }
    return out;
}

TEST(DefaultConfig, ParsesWithTheProjectReader)
{
    for (const char *package : kPackages) {
        SCOPED_TRACE(package);
        const std::string text = shipped(package);
        ASSERT_FALSE(text.empty());
        for (const std::string &variant : {text, with_examples(text)}) {
            UciPackage parsed;
            EXPECT_EQ(uci_parse_text(variant.data(), variant.size(), package, parsed), 0);
            EXPECT_FALSE(parsed.sections.empty());
        }
    }
}

TEST(DefaultConfig, EveryOptionHasACommentAboveIt)
{
    for (const char *package : kPackages) {
        std::istringstream lines(shipped(package));
        std::string line, previous;
        int options = 0;
        while (std::getline(lines, line)) {
            const size_t at = line.find_first_not_of(" \t");
            const std::string body = at == std::string::npos ? "" : line.substr(at);
            const std::string bare = !body.empty() && body[0] == '#' ? body.substr(1) : body;
            if (bare.rfind("option ", 0) == 0 || bare.rfind("list ", 0) == 0) {
                ++options;
                EXPECT_EQ(previous.rfind("#", 0), 0u) << package << ": no comment above \"" << body << "\"";
            }
            previous = body;
        }
        EXPECT_GT(options, 0) << package;
    }
}

struct Option {
    const char *path;
    size_t limit;     // longest text the reader takes
    bool number;      // parsed with parse_unsigned
    bool required;
};

// Every option a daemon reads, with the limit of the reader that takes the
// shortest text.
const Option kOptions[] = {
    {"sorviklite_config.@mqtt[0].mqtt_server_addr", 99, false, true},
    {"sorviklite_config.@mqtt[0].mqtt_username", 49, false, false},
    {"sorviklite_config.@mqtt[0].mqtt_password", 49, false, false},
    {"sorviklite_config.@mqtt[0].mqtt_server_port", 29, true, true},
    {"sorviklite_config.@mqtt[0].mqtt_qos", 29, true, true},
    {"sorviklite_config.@mqtt[0].keep_alive_timeout", 29, true, true},
    {"sorviklite_config.@mqtt[0].mqtt_topic", 49, false, true},
    {"sorviklite_config.@mqtt[0].client_id", 14, false, true},
    {"sorviklite_config.@mqtt[0].mqtt_vehicle_data_topic", 49, false, true},
    {"sorviklite_config.@mqtt[0].mqtt_status", 9, true, true},
    {"sorviklite_config.@mqtt[0].mqtt_tls", 29, true, true},
    {"sorviklite_config.@mqtt[0].mqtt_cafile", 99, false, false},
    {"sorviklite_config.@mqtt[0].mqtt_certfile", 99, false, false},
    {"sorviklite_config.@mqtt[0].mqtt_keyfile", 99, false, false},
    {"sorviklite_config.@ble[0].en_usb_s1", 29, true, true},
    {"sorviklite_config.@ble[0].sensor1_baud_rate", 29, true, true},
    {"sorviklite_config.@ble[0].sensor1_dev_name", 9, false, true},
    {"sorviklite_config.@ble[0].sensor1_gpio_shutdown", 29, true, true},
    {"sorviklite_config.@ble[0].SP_S1_SI", 29, true, true},
    {"sorviklite_config.@ble[0].SP_BT4_SW", 29, true, true},
    {"sorviklite_config.@ble[0].SP_BT4_SD", 29, true, true},
    {"sorviklite_config.@ble[0].EN_S1", 29, true, true},
    {"sorviklite_config.@ble[0].SR_S1", 29, true, true},
    {"sorviklite_config.@ble[0].PR_S1", 29, true, true},
    {"sorviklite_config.@ble[0].max_rows_upload_S1", 29, true, true},
    {"sorviklite_config.@ble[0].database_sensor1", 49, false, true},
    {"sorviklite_config.@VehicleData[0].EN_S2", 29, true, true},
    {"sorviklite_config.@VehicleData[0].SR_S2", 29, true, true},
    {"sorviklite_config.@VehicleData[0].PR_S2", 29, true, true},
    {"sorviklite_config.@VehicleData[0].database_sensor2", 49, false, true},
    {"sorviklite_config.@device[0].LHI_RATE", 29, true, true},
    {"sorvikv1-vehicle_config.@vehicle_config[0].en_drv_ctrl", 29, true, true},
    {"sorvikv1-vehicle_config.@vehicle_config[0].macList", 19, false, false},
};

class ConfigRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QUORIN_ROOT", root_.path().c_str(), 1);
        for (const char *package : kPackages)
            root_.write_config(package, shipped(package));
    }
    void TearDown() override { unsetenv("QUORIN_ROOT"); }
    TestRoot root_;
};

TEST_F(ConfigRoot, HoldsEveryOptionTheDaemonsReadWithinItsLimits)
{
    for (const Option &option : kOptions) {
        SCOPED_TRACE(option.path);
        char value[128] = {};
        config_get(option.path, value, sizeof value);
        if (option.required) {
            EXPECT_NE(value[0], '\0') << "missing";
        }
        EXPECT_LE(std::strlen(value), option.limit);
        uint32_t number = 0;
        if (option.number) {
            EXPECT_EQ(parse_unsigned(value, 0, number), 0);
        }
    }
}

TEST_F(ConfigRoot, PostingRateAndStorageLimitShareOneValueThatSuitsBoth)
{
    // PR_S1/PR_S2: seconds between uploads to post_handler, MiB of history to
    // the sensor daemons. Zero would stop storage altogether.
    for (const char *path : {"sorviklite_config.@ble[0].PR_S1", "sorviklite_config.@VehicleData[0].PR_S2"}) {
        char value[30] = {};
        config_get(path, value, sizeof value);
        uint32_t number = 0;
        ASSERT_EQ(parse_unsigned(value, 0, number), 0) << path;
        EXPECT_GE(number, 1u) << path;
        EXPECT_LE(number, 60u) << path;
    }
}

// ---------------------------------------------------------------------------
// Each daemon's configuration load against the shipped files.

struct DaemonCase {
    const char *daemon;
    bool examples;                   // commented-out example options switched on
    std::vector<std::string> echoes; // lines of its configuration echo
};

void PrintTo(const DaemonCase &c, std::ostream *os)
{
    *os << c.daemon << (c.examples ? " with examples" : "");
}

class DaemonLoadsDefaults : public ::testing::TestWithParam<DaemonCase> {};

TEST_P(DaemonLoadsDefaults, StartsWithoutAConfigurationFailure)
{
    const DaemonCase &c = GetParam();
    TestRoot root;
    for (const char *package : kPackages) {
        std::string text = shipped(package);
        if (c.examples)
            text = with_examples(text);
        // Configured paths are used as configured: keep them inside the root.
        text = replace_all(text, "'/tmp/", "'" + root.at("/tmp/"));
        root.write_config(package, text);
    }
    write_file(root.at("/etc/banner"), "Firmware F037 1.4.2\nHardware H037 SV1-B\n");
    for (const char *tool : {"ifconfig", "ifup", "ping", "hciconfig"})
        root.install_tool(tool);
    root.set_tool_status("ping", 1);  // no link: modem_handler never signals its manager
    gpio_board_layout(root.path(), {0, 1, 2, 3, 14, 19, 48, 63});

    // A harmless stand-in for the peers whose ids the daemons are given.
    Process peer;
    ProcessOptions plain;
    plain.emulated = false;
    ASSERT_EQ(peer.start("/bin/sleep", {"600"}, plain), 0);
    const std::string peer_pid = std::to_string(peer.pid());

    ProcessOptions options;
    options.env = {{"QUORIN_ROOT", root.path()}, {"QUORIN_DELAY_PERCENT", "1"}};
    options.path_prefix = {root.bin()};
    std::vector<std::string> args = {peer_pid};
    if (std::string(c.daemon) == "post_handler")
        args = {peer_pid, peer_pid, peer_pid};
    Process daemon;
    ASSERT_EQ(daemon.start(built_program(c.daemon), args, options), 0);
    for (const std::string &echo : c.echoes)
        EXPECT_TRUE(daemon.wait_for_output(echo, 20s)) << "no \"" << echo << "\" in:\n" << daemon.output();
    std::this_thread::sleep_for(500ms);
    const std::string out = daemon.output();
    EXPECT_EQ(out.find("Cannot Read configuration file"), std::string::npos) << out;
    EXPECT_EQ(out.find("Cannot Read Parameter"), std::string::npos) << out;
    EXPECT_EQ(out.find("Invalid"), std::string::npos) << out;
    daemon.signal(SIGTERM);
    const int status = daemon.wait_exit(30s);
    EXPECT_NE(status, 4) << out;
    EXPECT_NE(status, -1) << "did not stop";
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, DaemonLoadsDefaults,
    ::testing::Values(
        DaemonCase{"post_handler", false,
                   {"MQTT SERVER\t\t\t= 127.0.0.1\n\r", "MQTT Password\t\t\t= \n\r", "Sorvik Lite ID\t\t= SORVIK0000000\n\r",
                    "Sensor 1 Max Rows\t\t= 50\n\r", "LHI Rate\t\t\t= 15\n\r"}},
        DaemonCase{"ble_handler", false, {"BLE Scan Interval\t\t= 100\n\r", "Sensor 1 Max Storage Limit\t= 10\n\r", "Sensor 1 DB Path"}},
        DaemonCase{"ble_handler", true, {"Sensor 1 RSSI Filter\t\t= -90\n\r", "Sensor 1 DB Path"}},
        DaemonCase{"gps_handler", false, {"Enable Enable Sensor 2\t\t= 1\n\r", "Sensor 2 Sensing Rate\t\t= 5\n\r", "Sensor 2 DB Path"}},
        DaemonCase{"modem_handler", true, {"Starting Modem Handler\n\r", "reachability_host\t\t= 10.64.0.1\n\r"}}),
    [](const ::testing::TestParamInfo<DaemonCase> &info) {
        return std::string(info.param.daemon) + (info.param.examples ? "_with_examples" : "");
    });

}  // namespace
