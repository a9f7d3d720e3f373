// Command line, configuration, the controller's reset line and the start-up
// failures of the BLE scanner.
#include "ble_fixture.h"

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// These tests run the built ble_handler as a real process and judge it from outside, by exit
// status, console text, recorded GPIO writes and the files it leaves. Most edit the fixture's
// configuration maps or break something under the scratch root, then call start() and read the
// outcome through daemon. That order matters, since the settings must be in place before the
// process launches. The statuses expected are 1 for bad arguments or a failed reset line, 4 for
// configuration, 3 for databases and 0 after a requested stop.
std::string usage(const std::string &program)
{
    // Compared byte for byte with the program's output, so the spelling and the \n\r line ends
    // have to stay exactly as the program prints them.
    return "Quorin GPS Handler\n\r========================\n\rVerison 1.1\n\rUsage:\n\r" + program +
           " <system manager pid>\n\r";
}

// Echo lines of the default test configuration up to and including PR_S1.
std::string echo_through_limit()
{
    // The values mirror the fixture's default configuration; a changed default has to be changed
    // here too, or each ConfigFailure case fails on its full-output comparison.
    return "Enable USB Dongle\t\t= 1\n\rBLE Baudrate\t\t\t= 115200\n\rUART Devie Name\t\t\t= ttyS0\n\r"
           "BLE Reset GPIO\t\t\t= 14\n\rBLE Scan Interval\t\t= 100\n\rBLE Scan Window\t\t\t= 50\n\r"
           "BLE Scan duration\t\t= 2\n\rEnable Enable Sensor 1\t\t= 1\n\rSensor 1 Sensing Rate\t\t= 1\n\r"
           "Sensor 1 Max Storage Limit\t= 5\n\r";
}

TEST_F(BleScanner, UsageWhenThePidIsMissingOrInvalid)
{
    // Trailing letters and a negative number are both rejected as a pid. The two messages for an
    // invalid pid end in \n alone, while the argument-count message ends in \n\r.
    const struct {
        std::vector<std::string> args;
        std::string first_lines;
    } cases[] = {
        {{}, "QUORIN_ERROR : Insufficient number of arguments\n\r"},
        {{"12ab"}, "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid PID Number\n"},
        {{"-5"}, "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid PID Number\n"},
    };
    for (const auto &c : cases) {
        // Launched directly rather than through start(), because here the argument list itself is
        // what varies.
        Process run;
        ProcessOptions options;
        options.env = {{"QUORIN_ROOT", root.path()}};
        ASSERT_EQ(run.start(built_program("ble_handler"), c.args, options), 0);
        EXPECT_EQ(run.wait_exit(30s), 1) << c.first_lines;
        EXPECT_EQ(run.output(), c.first_lines + usage(built_program("ble_handler")));
    }
    // Checked once after the loop, so it covers all the cases: an argument error ends the program
    // before it drives the reset line.
    EXPECT_TRUE(board.writes(14).empty());
}

struct ConfigCase {
    const char *name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(std::map<std::string, std::string> &ble, std::map<std::string, std::string> &vehicle,
                   bool &vehicle_package);
    std::string output_after_echo;  // what follows the echo of PR_S1, or of the DB path
    bool echo_to_db_path;
};

// WithParamInterface adds only the parameter to the fixture. Each case gets a fresh fixture
// object, so one case's edits to the maps can't reach the next.
class ConfigFailure : public BleScanner, public testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigFailure, ExitsWithTheConfigurationStatusAndItsLines)
{
    const ConfigCase &c = GetParam();
    c.change(ble, vehicle, write_vehicle_package);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(daemon->wait_exit(30s), 4);
    std::string expected = echo_through_limit();
    if (c.echo_to_db_path)
        expected += "Sensor 1 DB Path\t\t= " + history() + "\n\r";
    // The whole output is compared, not just its end, so an extra or missing line anywhere fails
    // the case.
    EXPECT_EQ(daemon->output(), expected + c.output_after_echo + "QUORIN_ERROR : Cannot Read configuration file\n\r");
    EXPECT_FALSE(file_exists(history()));
    EXPECT_TRUE(board.writes(14).empty());
}

// An absent en_drv_ctrl key and an absent vehicle package end in the same two lines, but the
// absent package prints a lookup error first. The cases with false fail before the database path
// is echoed. The last argument turns each name into a test name suffix, so names must be unique
// and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigFailure,
    testing::Values(
        ConfigCase{"BatchSizeAbsent", [](auto &b, auto &, bool &) { b.erase("max_rows_upload_S1"); },
                   "QUORIN_ERROR : Cannot Read Parameter\n\r", false},
        ConfigCase{"DriverControlAbsent", [](auto &, auto &v, bool &) { v.erase("en_drv_ctrl"); },
                   "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid Enable Driver Control Value\n", true},
        ConfigCase{"VehiclePackageAbsent", [](auto &, auto &, bool &package) { package = false; },
                   "QUORIN_ERROR : Cannot Lookup for sorvikv1-vehicle_config.@vehicle_config[0].en_drv_ctrl\n\r"
                   "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid Enable Driver Control Value\n",
                   true},
        ConfigCase{"DriverControlNotANumber", [](auto &, auto &v, bool &) { v["en_drv_ctrl"] = "yes"; },
                   "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid Enable Driver Control Value\n", true},
        ConfigCase{"DatabasePathAbsent", [](auto &b, auto &, bool &) { b.erase("database_sensor1"); },
                   "QUORIN_ERROR : Cannot Read Parameter\n\r", false}),
    [](const testing::TestParamInfo<ConfigCase> &info) { return std::string(info.param.name); });

TEST_F(BleScanner, InvalidNumbersStopAtTheirKey)
{
    // An empty value is reported as an unreadable parameter, not as an invalid number. 4294967296
    // is 2^32, one more than 32 unsigned bits can hold, and gives "Out of range" instead of
    // "Invalid value".
    const struct {
        const char *key;
        const char *value;
        // Null skips the position check.
        const char *echo_before;  // last echo line before the failure
        const char *message;
    } cases[] = {
        {"en_usb_s1", "", nullptr, "QUORIN_ERROR : Cannot Read Parameter\n\r"},
        {"SP_S1_SI", "12x", "BLE Reset GPIO\t\t\t= 14\n\r",
         "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid BLE Scan Interval Value\n"},
        {"EN_S1", "-1", "BLE Scan duration\t\t= 2\n\r",
         "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid Enable Sensor 1 Value\n"},
        {"PR_S1", "4294967296", "Sensor 1 Sensing Rate\t\t= 1\n\r",
         "QUORIN_ERROR : Out of range\nQUORIN_ERROR : Invalid Sensor 1 Max Storage Limit Value\n"},
    };
    const auto defaults = ble;
    for (const auto &c : cases) {
        // Restored each round so that exactly one key differs from the defaults.
        ble = defaults;
        ble[c.key] = c.value;
        ASSERT_EQ(start(), 0);
        EXPECT_EQ(daemon->wait_exit(30s), 4) << c.key;
        const std::string out = daemon->output();
        const std::string tail = std::string(c.message) + "QUORIN_ERROR : Cannot Read configuration file\n\r";
        // Guards the subtraction below: with shorter output the unsigned difference would wrap and
        // substr would throw instead of reporting a failure.
        ASSERT_GE(out.size(), tail.size()) << c.key;
        EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << c.key;
        if (c.echo_before != nullptr) {
            // Finding the echo and the message joined together shows that reading stopped at this
            // key, with nothing printed between.
            EXPECT_NE(out.find(std::string(c.echo_before) + c.message), std::string::npos) << out;
        }
    }
}

TEST_F(BleScanner, DisabledSensorTouchesNothing)
{
    ble["EN_S1"] = "0";
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(daemon->wait_for_output("Sensor 1 DB Path", 30s));
    // Leaves time for a late GPIO write, file or hciconfig call to show up before the checks that
    // nothing happened.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(stop(), 0);
    EXPECT_NE(daemon->output().find("Enable Enable Sensor 1\t\t= 0\n\r"), std::string::npos);
    EXPECT_TRUE(board.writes().empty());
    EXPECT_FALSE(file_exists(history()));
    EXPECT_FALSE(file_exists(root.at("/tmp/driver_maclist.db")));
    EXPECT_TRUE(root.tool_calls("hciconfig").empty());
    EXPECT_EQ(hci_log(), "");
}

// The board's delays at their real length: a 1 s low pulse and 5 s for the
// controller to boot before the scanner touches it.
TEST_F(BleScanner, ResetPulseOnLine14AtFullLength)
{
    delay_percent = 100;
    int64_t opened_ms = -1;
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(eventually(
        [&] {
            if (count_occurrences(hci_log(), "open hci0") == 0)
                return false;
            // Taken from the board's clock, the one behind at_ms, so the two can be subtracted.
            // Polling can only make it later than the real opening.
            opened_ms = board.now_ms();
            return true;
        },
        60s));
    const auto direction = board.writes(14, "direction");
    ASSERT_FALSE(direction.empty());
    // Only the last direction write counts; earlier ones are allowed.
    EXPECT_EQ(direction.back().text, "out");
    const auto values = board.writes(14);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].text, "0");
    EXPECT_EQ(values[1].text, "1");
    // 50 ms of slack below the nominal 1 s pulse.
    EXPECT_GE(values[1].at_ms - values[0].at_ms, 950);
    EXPECT_LT(values[1].at_ms - values[0].at_ms, 4500);  // not the 5 s boot wait
    EXPECT_GE(opened_ms - values[1].at_ms, 4900);
    EXPECT_EQ(stop(), 0);
}

TEST_F(BleScanner, ResetLineFailures)
{
    const std::string direction = root.at("/sys/class/gpio/gpio14/direction");
    const struct {
        const char *name;
        // One function both breaks and repairs the line, chosen by the flag.
        void (*breaks)(GpioBoard &board, const std::string &direction, bool broken);
        const char *tail;
    } cases[] = {
        {"direction",
         [](GpioBoard &, const std::string &file, bool broken) {
             // A directory in the file's place cannot be opened for writing.
             unlink(file.c_str());
             // Of unlink and rmdir only the one matching what is there succeeds, so the pair
             // clears the path when breaking and when repairing.
             rmdir(file.c_str());
             if (broken)
                 mkdir(file.c_str(), 0755);
             else
                 write_file(file, "in");
         },
         "QUORIN_ERROR : Failed to open gpio direction file for GPIO 14\n\r"
         "QUORIN_ERROR : Cannot Set Direction of BLE Reset GPIO\n\r"},
        {"value", [](GpioBoard &b, const std::string &, bool broken) { b.break_line(14, broken); },
         "QUORIN_ERROR : Failed to open gpio value for writing for GPIO 14\n\r"
         "QUORIN_ERROR : Cannot Reset BLE"},
    };
    for (const auto &c : cases) {
        c.breaks(board, direction, true);
        ASSERT_EQ(start(), 0);
        EXPECT_EQ(daemon->wait_exit(30s), 1) << c.name;
        const std::string out = daemon->output();
        ASSERT_GE(out.size(), std::strlen(c.tail)) << out;
        EXPECT_EQ(out.substr(out.size() - std::strlen(c.tail)), c.tail);
        EXPECT_FALSE(file_exists(history()));
        // Repaired before the next case, which would otherwise fail for this case's reason.
        c.breaks(board, direction, false);
    }
}

// A history that cannot be created (its directory is missing, or the file
// system read-only) is opened again by the scan thread on its budget of
// adapter restarts, and the daemon ends with status 3 when they are used up;
// a driver file that cannot be created ends it at once.
TEST_F(BleScanner, DatabaseThatCannotBeCreated)
{
    const struct {
        const char *name;
        bool driver;
        const char *lines;  // in this order
        const char *tail;
    } cases[] = {
        {"history", false,
         "QUORIN_ERROR : SENSOR1 : Cannot open the sensor database\n\rQUORIN_ERROR : SENSOR1 : Status = 14\n\r"
         "QUORIN_ERROR : SENSOR1 : Cannot create sensor database\n\r",
         "QUORIN_ERROR : SENSOR1 : Software Retries done\n\r"},
        {"driver", true, "",
         "QUORIN_ERROR : SENSOR1 : Cannot open the sensor database\n\rQUORIN_ERROR : SENSOR1 : Status = 14\n\r"
         "QUORIN_ERROR : SENSOR1 : Cannot create driver database\n\r"},
    };
    for (const auto &c : cases) {
        if (c.driver) {
            // Undoes the missing directory set by the history case, so that only the driver file
            // can fail.
            ble["database_sensor1"] = history();
            vehicle["en_drv_ctrl"] = "1";
            // A directory where the driver's file belongs.
            ASSERT_EQ(mkdir(root.at("/tmp/driver_maclist.db").c_str(), 0755), 0);
            // The history case before has used the controller.
            unlink((root.path() + "/hci.log").c_str());
        } else {
            ble["database_sensor1"] = root.path() + "/missing/s1.db";
        }
        ASSERT_EQ(start(), 0);
        // Status 14 in the expected lines is SQLite's code for a file it cannot open.
        EXPECT_EQ(daemon->wait_exit(60s), 3) << c.name;
        const std::string out = daemon->output();
        ASSERT_GE(out.size(), std::strlen(c.tail)) << out;
        EXPECT_NE(out.find(c.lines), std::string::npos) << out;
        if (c.driver) {
            EXPECT_EQ(out.substr(out.size() - std::strlen(c.tail)), c.tail);
            // An empty log shows the daemon ended before it used the controller.
            EXPECT_EQ(hci_log(), "");
            continue;
        }
        EXPECT_NE(out.find(c.tail), std::string::npos) << out;
        // At start-up, then after each of the three restarts.
        size_t opens = 0;
        // Resuming one character past each match counts every occurrence: one at start-up plus
        // three restarts gives 4.
        for (size_t at = out.find("Cannot open the sensor database"); at != std::string::npos;
             at = out.find("Cannot open the sensor database", at + 1))
            ++opens;
        EXPECT_EQ(opens, 4u) << out;
    }
}

// Whether `pid` still runs (a zombie waiting for its parent does not).
bool process_runs(long pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the command name, which may itself hold spaces or parentheses,
    // hence the search for the last one. In "4242 (sleep) S 1" the parenthesis is at 11 and the
    // state at 13.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A stop request that lands while hciconfig runs (the controller can take
// seconds to come up) ends the daemon without waiting for the command, and
// takes the command down with it.
TEST_F(BleScanner, StopSignalDuringASlowHciconfig)
{
    const std::string pid_file = root.path() + "/hciconfig.pid";
    // The pid is written to a side file and renamed, so the test can't read it half written. exec
    // keeps the shell's pid, so the recorded number is that of the sleep. Its 60 s outlast the 20
    // s allowed for the exit, so the command can't simply have finished by itself.
    write_file(root.bin() + "/hciconfig", "#!/bin/sh\necho $$ > '" + pid_file + ".new'\nmv '" + pid_file + ".new' '" +
                                              pid_file + "'\nexec sleep 60\n");
    chmod((root.bin() + "/hciconfig").c_str(), 0755);
    for (const int sig : {SIGINT, SIGTERM}) {
        // Without this the second round would find the first round's pid and signal the daemon too
        // early.
        unlink(pid_file.c_str());
        ASSERT_EQ(start(), 0);
        ASSERT_TRUE(eventually([&] { return file_exists(pid_file); }, 30s)) << sig;
        const long command = std::stol(read_file(pid_file));
        daemon->signal(sig);
        EXPECT_EQ(daemon->wait_exit(20s), 0) << "signal " << sig;
        EXPECT_TRUE(eventually([&] { return !process_runs(command); }, 10s)) << "hciconfig outlived a stop by " << sig;
        // Cleans up after a failed expectation, so no sleep lingers into the next round.
        if (process_runs(command))
            kill(static_cast<pid_t>(command), SIGKILL);
    }
}

} // namespace
