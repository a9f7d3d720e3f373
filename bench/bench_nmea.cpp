// NMEA figures: sentences per second of each parser and of the identifier
// test, the split-and-cycle scan of one full 1,000-byte read, and the CPU time
// gps_handler spends per hour on a receiver that keeps a 9600-baud line full,
// beside that line's own ceiling of sentences per second.
#include "gpio_board.h"
#include "gps_line.h"
#include "nmea.h"
#include "nmea_reader.h"
#include "nmea_route.h"
#include "process.h"
#include "sql.h"
#include "test_root.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <set>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs `step` until at least `seconds` have passed; calls per second.
template <typename Step>
double rate(Step step, double seconds = 1.0)
{
    const auto start = Clock::now();
    unsigned long long calls = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 1000; ++i)
            step();
        calls += 1000;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds);
    return static_cast<double>(calls) / elapsed;
}

volatile int sink;

void parser_figures()
{
    const std::string gga = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
    const std::string vtg = "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48";
    const std::string gsa = "$GNGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1*2A";
    GgaFix fix;
    VtgTrack track;
    GsaStatus status;
    std::printf("nmea_match_id (GGA, checksum verified): %12.0f sentences/s\n",
                rate([&] { sink = nmea_match_id(gga.c_str(), "$GPGGA"); }));
    std::printf("nmea_parse_gga:                         %12.0f sentences/s\n",
                rate([&] { sink = nmea_parse_gga(gga.c_str(), fix); }));
    std::printf("nmea_parse_vtg:                         %12.0f sentences/s\n",
                rate([&] { sink = nmea_parse_vtg(vtg.c_str(), track); }));
    std::printf("nmea_parse_gsa:                         %12.0f sentences/s\n",
                rate([&] { sink = nmea_parse_gsa(gsa.c_str(), status); }));
}

// One read as full as the daemon takes: a receiver's epochs up to 999 bytes.
std::string full_read(unsigned &sentences)
{
    RouteRun run;
    run.options.sentences = {"GPGGA", "GPVTG", "GNGSA", "GPRMC", "GPGSV", "GPGLL"};
    std::string batch;
    sentences = 0;
    for (;;) {
        for (const auto &line : route_next_epoch(run)) {
            if (batch.size() + line.size() > 999)
                return batch;
            batch += line;
            ++sentences;
        }
    }
}

void scan_figures()
{
    unsigned sentences = 0;
    const std::string batch = full_read(sentences);
    gps::SentenceCycle cycle;
    const double reads = rate([&] { gps::scan_batch(batch.c_str(), cycle); });
    std::printf("scan of one %zu-byte read (%u sentences, split, cycle, row texts; no database): %10.0f reads/s, "
                "%.0f sentences/s\n",
                batch.size(), sentences, reads, reads * sentences);
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += text[i];
        }
    }
    // Fields after the name start at "state" (field 3): utime is 14, stime 15.
    if (fields.size() < 13)
        return -1;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void daemon_figure()
{
    const char *env = std::getenv("QUORIN_BENCH_SECONDS");
    const int seconds = env != nullptr ? std::atoi(env) : 30;
    TestRoot root;
    gpio_board_layout(root.path(), {63, 48});
    GpioBoard board(root.path());
    board.start();
    const std::string history = root.at("/tmp/s2.db");
    root.write_config("sorviklite_config", "config VehicleData\n\toption EN_S2 '1'\n\toption SR_S2 '1'\n"
                                           "\toption PR_S2 '5'\n\toption database_sensor2 '" + history + "'\n");
    const std::vector<std::string> sentences = {"GPGGA", "GPVTG", "GNGSA", "GPRMC", "GPGSV", "GPGLL"};
    std::string list;
    for (const auto &s : sentences)
        list += (list.empty() ? "" : ",") + s;
    ProcessOptions options;
    options.env["QUORIN_ROOT"] = root.path();
    options.emulated = false;
    Process feeder, daemon;
    // Epochs back to back, paced only by the line: the line never idles.
    if (feeder.start(built_program("sim/gps_feeder/gps_feeder"),
                     {"--rate", "0", "--baud", "9600", "--sentences", list}, options) != 0 ||
        !feeder.wait_for_output("gps_feeder: ready", std::chrono::seconds(10))) {
        std::printf("whole daemon: feeder did not start\n");
        return;
    }
    if (daemon.start(built_program("gps_handler"), {"1"}, options) != 0) {
        std::printf("whole daemon: gps_handler did not start\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu_start = cpu_seconds(daemon.pid());
    const auto start = Clock::now();
    // The current row's time shows in which seconds a cycle was completed.
    std::set<std::string> written;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        const SqlRows rows = sql_rows(root.at("/tmp/gps_values.db"), "SELECT DT FROM VEHICLEDATA");
        if (!rows.empty())
            written.insert(rows[0][0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double cpu = cpu_seconds(daemon.pid()) - cpu_start;
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    daemon.signal(SIGTERM);
    daemon.wait_exit(std::chrono::seconds(10));
    feeder.signal(SIGTERM);
    feeder.wait_exit(std::chrono::seconds(10));

    RouteRun run;
    run.options.sentences = sentences;
    size_t bytes = 0, count = 0;
    for (int i = 0; i < 10; ++i) {
        for (const auto &line : route_next_epoch(run)) {
            bytes += line.size();
            ++count;
        }
    }
    const double line_ceiling = 960.0 / (static_cast<double>(bytes) / static_cast<double>(count));
    std::printf("9600-baud line ceiling: %.1f sentences/s (%.1f bytes per sentence, 960 bytes/s)\n", line_ceiling,
                static_cast<double>(bytes) / static_cast<double>(count));
    std::printf("gps_handler at full line load, history every second: %.3f CPU s over %.1f s = %.1f CPU s per hour "
                "(%.3f%% of one core)\n",
                cpu, wall, cpu / wall * 3600.0, cpu / wall * 100.0);
    std::printf("current row rewritten in %zu of %.0f seconds (reads are taken once a second, whole lines only)\n",
                written.size(), wall);
}

} // namespace

int main()
{
    parser_figures();
    scan_figures();
    daemon_figure();
    return 0;
}
