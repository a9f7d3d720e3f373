#include "gps_run.h"

#include "sql.h"

#include <csignal>
#include <cstdio>
#include <ctime>

const std::vector<std::string> kInitialRow = {"1970-01-01 00:00:00", "0", "0", "0.0,0.0", "0", "0.0", "0", "1"};

GpsRun::GpsRun(bool with_board) : board(root.path())
{
    if (with_board) {
        gpio_board_layout(root.path(), {kGate1, kGate2});
        board_started_ = board.start() == 0;
    }
}

GpsRun::~GpsRun()
{
    if (daemon.running()) {
        daemon.signal(SIGTERM);
        daemon.wait_exit(std::chrono::seconds(10));
    }
    if (feeder.running()) {
        feeder.signal(SIGTERM);
        feeder.wait_exit(std::chrono::seconds(10));
    }
}

void GpsRun::configure(const std::map<std::string, std::string> &options)
{
    std::string text = "config VehicleData\n";
    for (const auto &option : options) {
        if (option.second != "<absent>")
            text += "\toption " + option.first + " '" + option.second + "'\n";
    }
    root.write_config("sorviklite_config", text);
}

void GpsRun::configure(const std::string &en, const std::string &sr, const std::string &pr)
{
    configure({{"EN_S2", en}, {"SR_S2", sr}, {"PR_S2", pr}, {"database_sensor2", history_path()}});
}

bool GpsRun::start_feeder(const std::vector<std::string> &args)
{
    ProcessOptions options;
    options.env["QUORIN_ROOT"] = root.path();
    if (feeder.start(built_program("sim/gps_feeder/gps_feeder"), args, options) != 0)
        return false;
    return feeder.wait_for_output("gps_feeder: ready", kPatience);
}

bool GpsRun::start_daemon(const std::vector<std::string> &args, int delay_percent)
{
    ProcessOptions options;
    options.env["QUORIN_ROOT"] = root.path();
    options.env["TZ"] = "UTC";
    if (delay_percent != 100)
        options.env["QUORIN_DELAY_PERCENT"] = std::to_string(delay_percent);
    return daemon.start(built_program("gps_handler"), args, options) == 0;
}

std::vector<std::string> GpsRun::current_row() const
{
    const SqlRows rows =
        sql_rows(current_path(), "SELECT DT, ALTITUDE, SPEED, GPS, GLOCK, COG, DOOR, DBID FROM VEHICLEDATA");
    return rows.size() == 1 ? rows[0] : std::vector<std::string>();
}

int GpsRun::stop_daemon(int sig)
{
    daemon.signal(sig);
    return daemon.wait_exit(kPatience);
}

long long utc_seconds(const std::string &text)
{
    struct tm t = {};
    const char *end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t);
    if (end == nullptr || *end != '\0')
        return -1;
    return static_cast<long long>(timegm(&t));
}

std::string write_log(const TestRoot &root, const std::string &name, const std::vector<std::string> &lines)
{
    std::string text;
    for (const auto &line : lines)
        text += line + "\r\n";
    const std::string path = root.at("/" + name);
    write_file(path, text);
    return path;
}

std::string framed(const std::string &body)
{
    unsigned sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X", sum);
    return "$" + body + tail;
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> still_route(const std::string &start, const std::string &altitude)
{
    return {"--start", start, "--speed", "0", "--altitude", altitude, "--rate", "10"};
}
