#pragma once
// A BLE scanner under test: its own root with the reset line laid out, the
// stand-in hciconfig on PATH, both UCI packages, and the controller stand-in
// preloaded with a scenario.
#include "gpio_board.h"
#include "process.h"
#include "sql.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;

// The daemons' time zone in these tests: three hours east of UTC, so that a
// row stamped in UTC instead of local time shows.
constexpr const char *test_time_zone = "QRN-3";
constexpr int test_zone_offset_s = 3 * 3600;

class BleScanner : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Options of sorviklite_config.@ble[0] and sorvikv1-vehicle_config.@vehicle_config[0];
    // erase one to leave it out.
    std::map<std::string, std::string> ble;
    std::map<std::string, std::string> vehicle;
    std::string scenario;     // controller scenario text
    int delay_percent = 1;    // QUORIN_DELAY_PERCENT for the daemon
    bool write_vehicle_package = true;

    // Writes the configuration and scenario and starts the daemon (a fresh
    // process each time; one still running is killed). 0 or 1.
    int start(const std::vector<std::string> &args = {"1"});
    // Starts, and waits until the controller stand-in sees the host listen.
    void start_scanning();
    // Exit status after SIGTERM; -1 when it did not end in time.
    int stop(std::chrono::milliseconds timeout = 20s);

    std::string history() const { return root.path() + "/s1.db"; }
    std::string hci_log() const { return read_file(root.path() + "/hci.log"); }
    std::vector<std::string> hci_log_lines(const std::string &containing = "") const;
    bool wait_for_log(const std::string &text, std::chrono::milliseconds timeout, int count = 1) const;
    // History rows, oldest first, with the given columns.
    SqlRows history_rows(const std::string &columns = "MAC,RSSI,PAYLOAD") const;
    bool wait_for_rows(size_t count, std::chrono::milliseconds timeout) const;

    // /tmp/gps_values.db with its one row, as the GPS daemon keeps it.
    void write_vehicle_row(const std::string &gps, int glock, int speed, int door, bool altitude = true);
    // /tmp/sensor1_lastptr.db with LASTDBID, as the uploader keeps it.
    void write_cursor(long long last_dbid);

    TestRoot root;
    GpioBoard board{root.path()};
    std::unique_ptr<Process> daemon = std::make_unique<Process>();
};

// "YYYY-MM-DD HH:MM:SS" as seconds since the epoch, read in the tests' time zone.
long long local_text_to_epoch(const std::string &text);
