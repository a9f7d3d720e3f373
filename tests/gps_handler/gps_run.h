#pragma once
// One run of gps_handler as a process under a private root, with the GPIO
// board stand-in playing the door inputs and, when asked, the GPS feeder
// playing the receiver on a pty linked at the root's /dev/ttyS1.
#include "gpio_board.h"
#include "process.h"
#include "test_root.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

constexpr int kGate1 = 63;
constexpr int kGate2 = 48;

// The row a fresh current-state database holds until the first cycle.
extern const std::vector<std::string> kInitialRow;

class GpsRun {
public:
    // With `board` the door lines exist and the board stand-in runs.
    explicit GpsRun(bool board = true);
    ~GpsRun();

    TestRoot root;
    GpioBoard board;
    Process daemon;
    Process feeder;

    std::string history_path() const { return root.at("/tmp/s2.db"); }
    std::string current_path() const { return root.at("/tmp/gps_values.db"); }
    std::string cursor_path() const { return root.at("/tmp/sensor2_lastptr.db"); }

    // Writes sorviklite_config with one VehicleData section; an option whose
    // value is "<absent>" is left out.
    void configure(const std::map<std::string, std::string> &options);
    // EN_S2, SR_S2, PR_S2 and database_sensor2 (the run's history path).
    void configure(const std::string &en, const std::string &sr, const std::string &pr);

    // Starts the feeder with `args` and waits for its link. true when ready.
    bool start_feeder(const std::vector<std::string> &args);
    // Starts the daemon with the board's fixed delays at `delay_percent`
    // (100: real lengths) and local time in UTC.
    bool start_daemon(const std::vector<std::string> &args = {"1"}, int delay_percent = 2);

    // DT, ALTITUDE, SPEED, GPS, GLOCK, COG, DOOR, DBID of the current row.
    std::vector<std::string> current_row() const;
    // Waits until the current row satisfies `condition`.
    template <typename Condition>
    bool current_row_becomes(Condition condition, std::chrono::milliseconds timeout) const
    {
        return eventually([&] { return condition(current_row()); }, timeout);
    }
    // Waits for the daemon's exit after SIGTERM; its status, or -1.
    int stop_daemon(int sig);

private:
    bool board_started_ = false;
};

// Seconds since the epoch of a "%Y-%m-%d %H:%M:%S" text in UTC; -1 if malformed.
long long utc_seconds(const std::string &text);

// Writes a log file of `lines` (each gets CR LF) and returns its path.
std::string write_log(const TestRoot &root, const std::string &name, const std::vector<std::string> &lines);

// "$<body>*<checksum>" with a correct checksum.
std::string framed(const std::string &body);

bool ends_with(const std::string &text, const std::string &end);

// Feeder arguments for a route standing still at `start` ("lat,lon"), so that
// every cycle writes the same row.
std::vector<std::string> still_route(const std::string &start, const std::string &altitude);

// Long enough for work that the daemon paces with 1-second pauses, under
// emulation and load.
constexpr std::chrono::milliseconds kPatience{30000};
