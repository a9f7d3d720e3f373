#include "ble_fixture.h"

#include <csignal>
#include <ctime>

namespace {

std::string uci_package(const char *type, const std::map<std::string, std::string> &options)
{
    std::string text = std::string("config ") + type + "\n";
    for (const auto &option : options)
        text += "\toption " + option.first + " '" + option.second + "'\n";
    return text;
}

} // namespace

void BleScanner::SetUp()
{
    ASSERT_EQ(gpio_board_layout(root.path(), {14}), 0);
    ASSERT_EQ(board.start(), 0);
    root.install_tool("hciconfig");
    ble = {{"en_usb_s1", "1"},       {"sensor1_baud_rate", "115200"}, {"sensor1_dev_name", "ttyS0"},
           {"sensor1_gpio_shutdown", "14"}, {"SP_S1_SI", "100"},      {"SP_BT4_SW", "50"},
           {"SP_BT4_SD", "2"},       {"EN_S1", "1"},                  {"SR_S1", "1"},
           {"PR_S1", "5"},           {"max_rows_upload_S1", "100"},   {"database_sensor1", history()}};
    vehicle = {{"en_drv_ctrl", "0"}};
}

void BleScanner::TearDown()
{
    if (daemon->running())
        stop(5s);
    board.stop();
    if (HasFailure()) {
        std::printf("--- daemon output\n%s\n--- stderr\n%s\n--- controller log\n%s\n", daemon->output().c_str(),
                    daemon->errors().c_str(), hci_log().c_str());
    }
}

int BleScanner::start(const std::vector<std::string> &args)
{
    root.write_config("sorviklite_config", uci_package("ble", ble));
    if (write_vehicle_package)
        root.write_config("sorvikv1-vehicle_config", uci_package("vehicle_config", vehicle));
    write_file(root.path() + "/scenario", scenario);
    ProcessOptions options;
    options.env = {{"QUORIN_ROOT", root.path()},
                   {"QUORIN_DELAY_PERCENT", std::to_string(delay_percent)},
                   {"LD_PRELOAD", build_dir() + "/sim/hci/libquorin_hci.so"},
                   {"QUORIN_HCI_SCENARIO", root.path() + "/scenario"},
                   {"QUORIN_HCI_LOG", root.path() + "/hci.log"},
                   {"QUORIN_HCI_CONTROL", root.path() + "/hci.control"},
                   {"TZ", test_time_zone}};
    options.path_prefix = {root.bin()};
    options.cwd = root.path();
    daemon = std::make_unique<Process>();
    return daemon->start(built_program("ble_handler"), args, options);
}

void BleScanner::start_scanning()
{
    ASSERT_EQ(start(), 0);
    ASSERT_TRUE(wait_for_log("scenario start", 30s)) << "the scanner never listened";
}

int BleScanner::stop(std::chrono::milliseconds timeout)
{
    daemon->signal(SIGTERM);
    return daemon->wait_exit(timeout);
}

std::vector<std::string> BleScanner::hci_log_lines(const std::string &containing) const
{
    std::vector<std::string> lines;
    const std::string log = hci_log();
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        // Drop the time stamp.
        const size_t space = log.find(' ', at);
        const std::string line = log.substr(space < end ? space + 1 : at, end - (space < end ? space + 1 : at));
        if (containing.empty() || line.find(containing) != std::string::npos)
            lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

bool BleScanner::wait_for_log(const std::string &text, std::chrono::milliseconds timeout, int count) const
{
    return eventually([&] { return count_occurrences(hci_log(), text) >= count; }, timeout);
}

SqlRows BleScanner::history_rows(const std::string &columns) const
{
    if (!file_exists(history()))
        return {};
    return sql_rows(history(), "SELECT " + columns + " FROM BLE ORDER BY DBID");
}

bool BleScanner::wait_for_rows(size_t count, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return history_rows("DBID").size() >= count; }, timeout);
}

void BleScanner::write_vehicle_row(const std::string &gps, int glock, int speed, int door, bool altitude)
{
    const std::string path = root.at("/tmp/gps_values.db");
    ASSERT_TRUE(sql_exec(path, "PRAGMA journal_mode=WAL;"
                               "CREATE TABLE IF NOT EXISTS VEHICLEDATA(DT varchar, ALTITUDE INT, SPEED INT, GPS "
                               "varchar, GLOCK INT, COG varchar, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"));
    ASSERT_TRUE(sql_exec(path, "INSERT OR REPLACE INTO VEHICLEDATA VALUES ('2024-01-01 00:00:00'," +
                                   std::string(altitude ? "512" : "NULL") + "," + std::to_string(speed) + ",'" + gps +
                                   "'," + std::to_string(glock) + ",'54.70'," + std::to_string(door) + ",1);"));
}

void BleScanner::write_cursor(long long last_dbid)
{
    const std::string path = root.at("/tmp/sensor1_lastptr.db");
    ASSERT_TRUE(sql_exec(path, "PRAGMA journal_mode=WAL;"
                               "CREATE TABLE IF NOT EXISTS LastPtr(LASTDBID INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);"
                               "INSERT OR IGNORE INTO LastPtr VALUES (0,1);"));
    ASSERT_TRUE(sql_exec(path, "UPDATE LastPtr SET LASTDBID=" + std::to_string(last_dbid) + " WHERE DBID=1"));
}

long long local_text_to_epoch(const std::string &text)
{
    struct tm parts = {};
    if (strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts) == nullptr)
        return -1;
    return static_cast<long long>(timegm(&parts)) - test_zone_offset_s;
}
