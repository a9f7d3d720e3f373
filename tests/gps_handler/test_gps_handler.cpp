// gps_handler run as a process under its own root: command line and
// configuration, the current row, the door inputs, the serial port, the
// history logger with pruning and compaction, and the orderly stop.
#include "gps_line.h"
#include "gps_run.h"
#include "sql.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string usage_text(const std::string &program)
{
    return "Quorin GPS Handler\n\r========================\n\rVerison 1.1\n\rUsage:\n\r" + program +
           " <system manager pid>\n\r";
}

const char kEchoEnabled[] = "Enable Enable Sensor 2\t\t= 1\n\r";
const char kEchoRate[] = "Sensor 2 Sensing Rate\t\t= 1\n\r";
const char kEchoLimit[] = "Sensor 2 Max Storage Limit\t= 5\n\r";
const char kConfigFailed[] = "QUORIN_ERROR : Cannot Read configuration file\n\r";


TEST(GpsCommandLine, MissingOrInvalidPidGivesUsageAndStatus1)
{
    const std::string program = built_program("gps_handler");
    struct Case {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{}, "QUORIN_ERROR : Insufficient number of arguments\n\r" + usage_text(program)},
        {{"abc"}, "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid PID Number\n" + usage_text(program)},
        {{"12x", "7"}, "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid PID Number\n" + usage_text(program)},
        {{"4294967296"}, "QUORIN_ERROR : Out of range\nQUORIN_ERROR : Invalid PID Number\n" + usage_text(program)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0]);
        GpsRun run(false);
        run.configure("1", "1", "5");
        ASSERT_TRUE(run.start_daemon(c.args));
        EXPECT_EQ(run.daemon.wait_exit(kPatience), 1);
        EXPECT_EQ(run.daemon.output(), c.output);
        // The configuration is not read and nothing is created.
        EXPECT_FALSE(file_exists(run.current_path()));
    }
}

TEST(GpsConfiguration, MissingOrInvalidValueGivesItsLinesAndStatus4)
{
    const std::string empty_enable = "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid Enable Sensor 2 Value\n";
    const std::string read_failed = "QUORIN_ERROR : Cannot Read Parameter\n\r";
    struct Case {
        const char *name;
        std::map<std::string, std::string> options;
        std::string output;  // whole stdout, or its end when `tail`
        bool tail;
    } cases[] = {
        {"EN_S2 empty", {{"EN_S2", ""}}, empty_enable + kConfigFailed, false},
        {"EN_S2 absent", {{"SR_S2", "1"}}, empty_enable + kConfigFailed, false},
        {"EN_S2 negative", {{"EN_S2", "-1"}}, empty_enable + kConfigFailed, false},
        {"SR_S2 absent", {{"EN_S2", "1"}}, kEchoEnabled + read_failed + kConfigFailed, false},
        {"SR_S2 not a number",
         {{"EN_S2", "1"}, {"SR_S2", "1s"}},
         kEchoEnabled + std::string("QUORIN_ERROR : Invalid value\n") + kConfigFailed,
         false},
        {"PR_S2 absent", {{"EN_S2", "1"}, {"SR_S2", "1"}}, kEchoEnabled + std::string(kEchoRate) + read_failed + kConfigFailed,
         false},
        {"PR_S2 bad octal",
         {{"EN_S2", "1"}, {"SR_S2", "1"}, {"PR_S2", "08"}},
         kEchoEnabled + std::string(kEchoRate) +
             "QUORIN_ERROR : Invalid value\nQUORIN_ERROR : Invalid Sensor 2 Max Storage Limit Value\n" + kConfigFailed,
         false},
        {"PR_S2 out of range",
         {{"EN_S2", "1"}, {"SR_S2", "1"}, {"PR_S2", "4294967296"}},
         kEchoEnabled + std::string(kEchoRate) +
             "QUORIN_ERROR : Out of range\nQUORIN_ERROR : Invalid Sensor 2 Max Storage Limit Value\n" + kConfigFailed,
         false},
        {"database_sensor2 absent",
         {{"EN_S2", "1"}, {"SR_S2", "1"}, {"PR_S2", "5"}},
         kEchoEnabled + std::string(kEchoRate) + kEchoLimit + read_failed + kConfigFailed,
         false},
        // 50 characters do not fit the 49 of the path: reported by the
        // configuration reader, then treated as missing.
        {"database_sensor2 too long",
         {{"EN_S2", "1"}, {"SR_S2", "1"}, {"PR_S2", "5"}, {"database_sensor2", "/" + std::string(49, 'p')}},
         read_failed + kConfigFailed,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GpsRun run(false);
        run.configure(c.options);
        ASSERT_TRUE(run.start_daemon());
        EXPECT_EQ(run.daemon.wait_exit(kPatience), 4);
        const std::string out = run.daemon.output();
        if (c.tail) {
            ASSERT_GE(out.size(), c.output.size()) << out;
            EXPECT_EQ(out.substr(out.size() - c.output.size()), c.output);
            EXPECT_EQ(out.find(kEchoEnabled + std::string(kEchoRate) + kEchoLimit), 0u) << out;
        } else {
            EXPECT_EQ(out, c.output);
        }
        EXPECT_FALSE(file_exists(run.current_path()));
    }
}

TEST(GpsConfiguration, NoConfigurationFile)
{
    GpsRun run(false);
    ASSERT_TRUE(run.start_daemon());
    EXPECT_EQ(run.daemon.wait_exit(kPatience), 4);
    const std::string out = run.daemon.output();
    EXPECT_NE(out.find("QUORIN_ERROR : Invalid Enable Sensor 2 Value\n"), std::string::npos) << out;
    EXPECT_NE(out.find(kConfigFailed), std::string::npos);
}


TEST(GpsCurrentRow, CompletedCycleWritesPositionInEitherHemisphere)
{
    struct Case {
        const char *start;
        const char *gps;
    } cases[] = {
        {"-33.85,151.2", "-33.849998,151.199997"},
        {"40.689247,-74.044502", "40.689247,-74.044502"},
        {"-22.516667,-43.2", "-22.516666,-43.200001"},
        {"48.1173,11.516667", "48.117302,11.516666"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start);
        GpsRun run;
        run.configure({{"EN_S2", "0x0"}, {"SR_S2", "010"}, {"PR_S2", "5"}, {"database_sensor2", run.history_path()}});
        ASSERT_TRUE(run.start_feeder(still_route(c.start, "-3.7")));
        const long long started = static_cast<long long>(time(nullptr));
        ASSERT_TRUE(run.start_daemon());
        ASSERT_TRUE(run.current_row_becomes([](const std::vector<std::string> &row) { return row.size() == 8 && row[3] != "0.0,0.0"; }, kPatience));
        const auto row = run.current_row();
        EXPECT_EQ(row[1], "-3");  // altitude truncated toward zero
        EXPECT_EQ(row[2], "0");
        EXPECT_EQ(row[3], c.gps);
        EXPECT_EQ(row[4], "3");
        EXPECT_EQ(row[5], "54.70");
        EXPECT_EQ(row[6], "0");
        EXPECT_EQ(row[7], "1");
        const long long written = utc_seconds(row[0]);
        EXPECT_GE(written + 2, started);
        EXPECT_LE(written, static_cast<long long>(time(nullptr)) + 2);
        EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
        // Values given in hexadecimal and octal are echoed as numbers.
        EXPECT_EQ(run.daemon.output().find("Enable Enable Sensor 2\t\t= 0\n\rSensor 2 Sensing Rate\t\t= 8\n\r"
                                           "Sensor 2 Max Storage Limit\t= 5\n\rSensor 2 DB Path\t\t= " +
                                           run.history_path() + "\n\r"),
                  0u);
    }
}

struct Scenario {
    const char *name;
    std::vector<std::string> lines;
    std::vector<std::string> row;  // ALTITUDE, SPEED, GPS, GLOCK, COG; empty: the initial row stays
};

const std::string kGgaA = framed("GPGGA,101010,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
const std::string kGgaB = framed("GPGGA,101011,3351.000,S,15112.000,E,1,08,0.9,12.9,M,46.9,M,,");
const std::string kGgaNoFix = framed("GPGGA,101012,,,,,0,00,99.9,,M,,M,,");
const std::string kVtg = framed("GPVTG,054.7,T,,M,005.5,N,010.2,K,A");
const std::string kVtgSlow = framed("GPVTG,054.7,T,,M,000.5,N,000.9,K,A");
const std::string kVtgFast = framed("GPVTG,270.0,T,,M,010.8,N,020.0,K,A");
const std::string kGsa = framed("GNGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1");
const std::string kGsa2D = framed("GNGSA,A,2,04,05,09,,,,,,,,,,2.5,1.3,2.1");
const std::string kRmc = framed("GPRMC,101010,A,4807.038,N,01131.000,E,005.5,054.7,010125,,,A");
const std::vector<std::string> kRowA = {"545", "10", "48.117302,11.516666", "3", "54.70"};

std::string spoiled(std::string sentence)
{
    sentence[9] = sentence[9] == '1' ? '2' : '1';
    return sentence;
}

std::string unchecked(const std::string &sentence) { return sentence.substr(0, sentence.find('*')); }

TEST(GpsCurrentRow, SentenceCycleOverScriptedReceiverOutput)
{
    const Scenario scenarios[] = {
        {"one cycle", {kGgaA, kVtg, kGsa, kRmc}, kRowA},
        {"negative altitude and slow speed truncate toward zero",
         {framed("GPGGA,101011,3351.000,S,15112.000,E,1,08,0.9,-3.7,M,46.9,M,,"), kVtgSlow, kGsa2D, kRmc},
         {"-3", "0", "-33.849998,151.199997", "2", "54.70"}},
        {"a GGA while a VTG is awaited is ignored", {kGgaA, kGgaB, kVtg, kGsa, kRmc}, kRowA},
        {"a second VTG while a GSA is awaited is ignored", {kGgaA, kVtg, kVtgFast, kGsa, kRmc}, kRowA},
        {"the closing sentence is consumed unparsed", {kGgaA, kVtg, kGsa, kGgaB, kVtgFast, kGsa2D, kRmc}, kRowA},
        {"a GGA without fix starts no cycle", {kGgaNoFix, kVtgFast, kGsa2D, kRmc, kGgaA, kVtg, kGsa, kRmc}, kRowA},
        {"a wrong checksum is ignored",
         {kGgaA, kVtg, kGsa, kRmc, spoiled(kGgaB), kVtgFast, kGsa2D, kRmc},
         kRowA},
        {"a sentence without checksum is accepted",
         {unchecked(kGgaB), unchecked(kVtgFast), unchecked(kGsa2D), kRmc},
         {"12", "20", "-33.849998,151.199997", "2", "270.00"}},
        {"a cut sentence starts no cycle", {kGgaA.substr(0, 40), kVtg, kGsa, kRmc}, {}},
        {"other talkers never advance the cycle",
         {framed("GNGGA,101010,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
          framed("GNVTG,054.7,T,,M,005.5,N,010.2,K,A"), kGsa, kRmc},
         {}},
        {"a GGA and a VTG run together on one line", {kGgaA + kVtg, kGsa, kRmc}, kRowA},
        {"a whole cycle on one line", {kGgaA + kVtg + kGsa + kRmc}, kRowA},
        {"a damaged GGA run into a VTG starts no cycle", {spoiled(kGgaA) + kVtg, kGsa, kRmc}, {}},
        {"a GPS-only GSA does not complete the cycle", {kGgaA, kVtg, framed("GPGSA,A,3,04,05,,,,,,,,,,,2.5,1.3,2.1"), kRmc}, {}},
    };
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.name);
        GpsRun run;
        run.configure("0", "1", "5");
        const std::string log = write_log(run.root, "scripted.log", s.lines);
        ASSERT_TRUE(run.start_feeder({"--log", log, "--chunk", "line", "--drain", "--baud", "0"}));
        ASSERT_TRUE(run.start_daemon());
        ASSERT_TRUE(run.feeder.wait_for_output("gps_feeder: done", kPatience));
        if (s.row.empty()) {
            // Every sentence was read; give the last one time to be scanned.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(run.current_row(), kInitialRow);
        } else {
            EXPECT_TRUE(run.current_row_becomes(
                [&](const std::vector<std::string> &row) {
                    return row.size() == 8 && std::vector<std::string>(row.begin() + 1, row.begin() + 6) == s.row;
                },
                5s))
                << testing::PrintToString(run.current_row());
        }
        EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
    }
}

TEST(GpsCurrentRow, ReadFillingTheBufferWithoutLineEndIsDropped)
{
    GpsRun run;
    run.configure("0", "1", "5");
    GpsLine line;
    ASSERT_EQ(gps_line_open(line, run.root.at("/dev/ttyS1")), 0);
    ASSERT_TRUE(run.start_daemon());
    std::string full = kGgaA + "\r\n" + kVtg + "\r\n" + kGsa + "\r\n" + kRmc + "\r\n";
    full += std::string(999 - full.size(), 'x');
    ASSERT_EQ(gps_line_write(line, full.data(), full.size()), 0);
    ASSERT_TRUE(gps_line_wait_drained(line, static_cast<int>(kPatience.count())));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(run.current_row(), kInitialRow);
    // The next complete read is used.
    const std::string cycle = kGgaB + "\r\n" + kVtgFast + "\r\n" + kGsa + "\r\n" + kRmc + "\r\n";
    ASSERT_EQ(gps_line_write(line, cycle.data(), cycle.size()), 0);
    EXPECT_TRUE(run.current_row_becomes(
        [](const std::vector<std::string> &row) { return row.size() == 8 && row[3] == "-33.849998,151.199997"; }, 10s));
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
    gps_line_close(line);
}

TEST(GpsDoors, GateInputsCombineIntoDoor)
{
    GpsRun run;
    run.configure("0", "1", "5");
    ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
    ASSERT_TRUE(run.start_daemon());
    struct Step {
        int gate1, gate2;
        bool gate2_broken;
        const char *door;
    } steps[] = {
        {0, 0, false, "0"}, {1, 0, false, "1"}, {0, 1, false, "1"}, {1, 1, false, "1"},
        {0, 0, true, "255"}, {1, 0, true, "255"}, {0, 0, false, "0"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(testing::Message() << s.gate1 << s.gate2 << s.gate2_broken);
        run.board.break_line(kGate2, s.gate2_broken);
        run.board.set_input(kGate1, s.gate1);
        if (!s.gate2_broken)
            run.board.set_input(kGate2, s.gate2);
        EXPECT_TRUE(run.current_row_becomes(
            [&](const std::vector<std::string> &row) { return row.size() == 8 && row[6] == s.door; }, kPatience))
            << testing::PrintToString(run.current_row());
    }
    EXPECT_NE(run.daemon.output().find("QUORIN_ERROR : Failed to read value for GPIO 48\n\r"), std::string::npos);
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
}

TEST(GpsSerialPort, MissingDeviceFourTimesStopsWithStatus2)
{
    // Real pause lengths: three one-second pauses between the four attempts.
    GpsRun run;
    run.configure("1", "1", "5");
    // A row left by an earlier run stays as it is.
    ASSERT_TRUE(sql_exec(run.current_path(),
                         "CREATE TABLE VEHICLEDATA(DT varchar, ALTITUDE INT, SPEED INT, GPS varchar, GLOCK INT, "
                         "COG varchar, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"
                         "INSERT INTO VEHICLEDATA VALUES ('2024-05-06 07:08:09',12,34,'-1.000000,2.000000',3,'4.00',1,1);"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.start_daemon({"1"}, 100));
    EXPECT_EQ(run.daemon.wait_exit(kPatience), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
    const std::string out = run.daemon.output();
    EXPECT_EQ(count_occurrences(out, "QUORIN_ERROR : Serial Port cannot be opened\n\r"), 4) << out;
    EXPECT_TRUE(ends_with(out, "Exiting Program\n\r"));
    EXPECT_EQ(run.current_row(), (std::vector<std::string>{"2024-05-06 07:08:09", "12", "34", "-1.000000,2.000000", "3",
                                                           "4.00", "1", "1"}));
}

TEST(GpsDoors, GateThatCannotBeSetUpStopsWithStatus4)
{
    struct Case {
        const char *name;
        std::vector<int> lines;  // laid out before the start; no board plays exports
        std::string lines_printed;
    } cases[] = {
        {"no GPIO tree", {},
         "QUORIN_ERROR : Failed to open export for writing\n\rQUORIN_ERROR : Failed to open export for writing\n\r"
         "QUORIN_ERROR : Failed to open gpio direction file for GPIO 63\n\r"
         "QUORIN_ERROR : Cannot Set Direction of GPIO fo Gate 1\n\r"},
        {"gate 2 never appears", {kGate1},
         "QUORIN_ERROR : Failed to open gpio direction file for GPIO 48\n\r"
         "QUORIN_ERROR : Cannot Set Direction of GPIO fo Gate 2\n\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GpsRun run(false);
        if (!c.lines.empty())
            gpio_board_layout(run.root.path(), c.lines);
        run.configure("0", "1", "5");
        ASSERT_TRUE(run.start_daemon());
        EXPECT_EQ(run.daemon.wait_exit(kPatience), 4);
        const std::string echo = "Enable Enable Sensor 2\t\t= 0\n\r" + std::string(kEchoRate) + kEchoLimit +
                                 "Sensor 2 DB Path\t\t= " + run.history_path() + "\n\r";
        EXPECT_EQ(run.daemon.output(), echo + c.lines_printed + "Exiting Program\n\r");
        if (!c.lines.empty()) {
            // The export of the missing line was asked for.
            EXPECT_EQ(read_file(run.root.at("/sys/class/gpio/export")), "48");
        }
    }
}

bool read_port(const GpsRun &run, struct termios &tio)
{
    const int fd = open(run.root.at("/dev/ttyS1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = tcgetattr(fd, &tio) == 0;
    close(fd);
    return ok;
}

TEST(GpsSerialPort, StopSignalRestoresThePortAndExitsWith0)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        GpsRun run;
        run.configure("1", "1", "5");
        ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
        struct termios before, during, after;
        ASSERT_TRUE(read_port(run, before));
        ASSERT_TRUE(run.start_daemon());
        ASSERT_TRUE(run.current_row_becomes([](const std::vector<std::string> &row) { return row.size() == 8 && row[4] == "3"; },
                                            kPatience));
        ASSERT_TRUE(eventually([&] { return sql_int(run.history_path(), "SELECT COUNT(*) FROM VEHICLEDATA") >= 1; }, kPatience));
        // The receiver's settings, as far as a pty keeps them.
        ASSERT_TRUE(read_port(run, during));
        EXPECT_EQ(cfgetispeed(&during), static_cast<speed_t>(B9600));
        EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B9600));
        EXPECT_EQ(during.c_cflag & (CSIZE | CSTOPB | PARENB | CREAD | CLOCAL | CRTSCTS), static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
        EXPECT_EQ(during.c_iflag, static_cast<tcflag_t>(IGNPAR));
        EXPECT_EQ(during.c_oflag, 0u);
        EXPECT_EQ(during.c_lflag, 0u);
        EXPECT_EQ(during.c_cc[VMIN], 0);
        EXPECT_EQ(during.c_cc[VTIME], 10);

        EXPECT_EQ(run.stop_daemon(sig), 0);
        EXPECT_TRUE(ends_with(run.daemon.output(), "Exiting Program\n\r"));
        EXPECT_EQ(run.daemon.output().find("QUORIN_ERROR"), std::string::npos) << run.daemon.output();
        ASSERT_TRUE(read_port(run, after));
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
        EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
    }
}

TEST(GpsSerialPort, StopDuringTheStartPause)
{
    // Real pause lengths: the signal falls into the reader's two-second head start.
    GpsRun run;
    run.configure("1", "1", "5");
    ASSERT_TRUE(run.start_feeder(still_route("48.1173,11.516667", "545.4")));
    ASSERT_TRUE(run.start_daemon({"1"}, 100));
    ASSERT_TRUE(run.daemon.wait_for_output("Sensor 2 DB Path", kPatience));
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
    EXPECT_TRUE(ends_with(run.daemon.output(), "Exiting Program\n\r"));
}

} // namespace
