#include "status_report.h"

#include "config_view.h"
#include "daemon_scan.h"
#include "paths.h"
#include "power_off.h"
#include "store_reading.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

struct SensorPaths {
    int number;
    const char *title;
    const char *section;     // configuration section
    const char *enable;      // EN_Sx
    const char *rate;        // PR_Sx
    const char *database;    // database_sensorx
    const char *table;
    const char *cursor_file; // fixed path of the upload cursor
};

const SensorPaths sensors[] = {
    {1, "Sensor 1 (BLE scanner)", "@ble[0]", "EN_S1", "PR_S1", "database_sensor1", "BLE", "/tmp/sensor1_lastptr.db"},
    {2, "Sensor 2 (vehicle data)", "@VehicleData[0]", "EN_S2", "PR_S2", "database_sensor2", "VEHICLEDATA",
     "/tmp/sensor2_lastptr.db"},
};

std::string duration_text(long seconds)
{
    if (seconds < 0)
        return "";
    char text[32];
    if (seconds >= 86400)
        std::snprintf(text, sizeof text, "up %ldd%02ldh", seconds / 86400, seconds % 86400 / 3600);
    else if (seconds >= 3600)
        std::snprintf(text, sizeof text, "up %ldh%02ldm", seconds / 3600, seconds % 3600 / 60);
    else
        std::snprintf(text, sizeof text, "up %ldm%02lds", seconds / 60, seconds % 60);
    return text;
}

struct ProcessCounts {
    int missing = 0;        // daemons of the five that do not run
    int running = 0;        // daemons of the five that do
    int doubled = 0;        // programs (manager included) running more than once
    bool manager = false;
};

ProcessCounts print_processes(FILE *out, const std::string &root)
{
    const std::vector<RunningProcess> running = scan_gateway_processes("/proc", root);
    ProcessCounts counts;
    std::fprintf(out, "Processes\n");
    for (int i = 0; i < 6; ++i) {
        const std::string name = gateway_programs[i];
        int count = 0;
        for (const RunningProcess &p : running) {
            if (p.name != name)
                continue;
            std::fprintf(out, "  %-16s running      pid %-7d %s\n", name.c_str(), static_cast<int>(p.pid),
                         duration_text(p.uptime_s).c_str());
            ++count;
        }
        if (count == 0) {
            std::fprintf(out, "  %-16s NOT RUNNING\n", name.c_str());
            if (i < 5)
                ++counts.missing;
        } else {
            if (i < 5)
                ++counts.running;
            else
                counts.manager = true;
            if (count > 1) {
                std::fprintf(out, "  %-16s WARNING: %d copies running\n", "", count);
                ++counts.doubled;
            }
        }
    }
    if (counts.running > 0 && !counts.manager)
        std::fprintf(out, "  %-16s WARNING: daemons running without their manager\n", "");
    return counts;
}

// Copies first: two sets of daemons fight over the same lines and broker
// client id. Then daemons left without the manager: nothing restarts them.
int exit_status(const ProcessCounts &counts)
{
    if (counts.doubled > 0)
        return 3;
    if (counts.running > 0 && !counts.manager)
        return 4;
    return counts.missing == 0 && counts.manager ? 0 : 1;
}

void print_broker(FILE *out, ConfigView &config)
{
    std::fprintf(out, "\nBroker\n");
    if (!config.gateway_ok) {
        std::fprintf(out, "  configuration    sorviklite_config cannot be read\n");
        return;
    }
    const std::string status = config_text(config.gateway, "@mqtt[0]", "mqtt_status");
    const char *meaning = status == "1" ? "connected" : status == "0" ? "not connected" : "unknown";
    std::fprintf(out, "  mqtt_status      %s (%s)\n", status.empty() ? "-" : status.c_str(), meaning);
    const std::string user = config_text(config.gateway, "@mqtt[0]", "mqtt_username");
    const std::string password = config_text(config.gateway, "@mqtt[0]", "mqtt_password");
    const bool tls = config_text(config.gateway, "@mqtt[0]", "mqtt_tls") == "1";
    std::fprintf(out, "  broker           %s:%s%s, client id %s, user %s, password %s\n",
                 config_text(config.gateway, "@mqtt[0]", "mqtt_server_addr").c_str(),
                 config_text(config.gateway, "@mqtt[0]", "mqtt_server_port").c_str(), tls ? " over TLS" : "",
                 config_text(config.gateway, "@mqtt[0]", "client_id").c_str(),
                 user.empty() ? "(none)" : user.c_str(),
                 password.empty() ? "(none)" : shown_value("mqtt_password", password).c_str());
}

// The mount table, up to 16 KiB (a board has a few dozen mounts).
bool read_mounts(std::string &text)
{
    FILE *f = std::fopen(fixed_path("/proc/mounts").c_str(), "r");
    if (f == nullptr)
        return false;
    char buffer[16384];
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    text.assign(buffer, n);
    return true;
}

// Where the history lives decides what an ignition-off leaves of the rows not
// uploaded yet.
void print_power_off(FILE *out, const std::string &path)
{
    std::string mounts;
    const PowerOffVerdict v =
        read_mounts(mounts) ? power_off_verdict(mounts, path) : PowerOffVerdict{};
    const char *where = v.mount_point.c_str();
    switch (v.kind) {
    case PowerOff::kept:
        std::fprintf(out, "  power-off        rows kept (%s on %s)\n", v.fs_type.c_str(), where);
        break;
    case PowerOff::lost:
        std::fprintf(out, "  power-off        ROWS LOST: %s is RAM (%s); put the history on flash\n", where,
                     v.fs_type.c_str());
        break;
    case PowerOff::unusable:
        std::fprintf(out, "  power-off        jffs2 on %s cannot hold the history's log\n", where);
        break;
    case PowerOff::unknown:
        std::fprintf(out, "  power-off        unknown (no mount holds %s)\n", path.c_str());
        break;
    }
}

void print_sensor(FILE *out, ConfigView &config, const SensorPaths &sensor)
{
    unsigned long enabled = 0, rate = 0;
    const bool has_enabled = config_number(config.gateway, sensor.section, sensor.enable, enabled);
    const bool has_rate = config_number(config.gateway, sensor.section, sensor.rate, rate);
    std::fprintf(out, "\n%s", sensor.title);
    if (has_enabled)
        std::fprintf(out, ": %s", enabled != 0 ? "enabled" : "disabled");
    if (has_rate)
        std::fprintf(out, ", posting every %lu s, history limit %lu MiB", rate, rate);
    std::fprintf(out, "\n");

    long long cursor = -1;
    std::string cursor_error;
    const std::string cursor_path = fixed_path(sensor.cursor_file);
    const StoreState cursor_state = read_cursor(cursor_path, cursor, cursor_error);
    if (cursor_state == StoreState::ok)
        std::fprintf(out, "  LASTDBID         %lld\n", cursor);
    else if (cursor_state == StoreState::missing)
        std::fprintf(out, "  LASTDBID         - (%s not created yet: nothing confirmed since boot)\n",
                     cursor_path.c_str());
    else
        std::fprintf(out, "  LASTDBID         unreadable: %s\n", cursor_error.c_str());

    const std::string path = config_text(config.gateway, sensor.section, sensor.database);
    if (path.empty()) {
        std::fprintf(out, "  history          %s is not configured\n", sensor.database);
        return;
    }
    print_power_off(out, path);
    const HistorySummary history = read_history(path, sensor.table, cursor_state == StoreState::ok ? cursor : -1);
    if (history.state == StoreState::missing) {
        std::fprintf(out, "  history          %s not created yet\n", path.c_str());
        return;
    }
    if (history.state == StoreState::failed) {
        std::fprintf(out, "  history          %s unreadable: %s\n", path.c_str(), history.error.c_str());
        return;
    }
    std::fprintf(out, "  history file     %s: %.2f MiB", path.c_str(), history.size_mib);
    if (has_rate && rate > 0) {
        std::fprintf(out, " of %lu MiB (%.0f%%)", rate, 100.0 * history.size_mib / static_cast<double>(rate));
        if (history.size_mib >= static_cast<double>(rate))
            std::fprintf(out, " LIMIT REACHED: storing paused while it is compacted");
    }
    std::fprintf(out, ", log %.2f MiB\n", history.wal_mib);
    std::fprintf(out, "  rows buffered    %lld", history.rows);
    if (history.rows > 0)
        std::fprintf(out, ", oldest %s", history.oldest.c_str());
    std::fprintf(out, "\n");
    if (history.above_cursor >= 0) {
        std::fprintf(out, "  not uploaded     %lld", history.above_cursor);
        if (history.above_cursor > 0)
            std::fprintf(out, ", oldest %s", history.oldest_above.c_str());
        std::fprintf(out, "\n");
    }
}

const char *fix_meaning(const std::string &glock)
{
    if (glock == "1")
        return "no fix";
    if (glock == "2")
        return "2D fix";
    if (glock == "3")
        return "3D fix";
    return "no fix type reported yet";
}

const char *door_meaning(const std::string &door)
{
    if (door == "0")
        return "both inputs low";
    if (door == "1")
        return "an input high";
    if (door == "255")
        return "a door input cannot be read";
    return "";
}

void print_vehicle(FILE *out)
{
    const std::string path = fixed_path("/tmp/gps_values.db");
    std::fprintf(out, "\nVehicle (current row)\n");
    VehicleRow row;
    std::string error;
    const StoreState state = read_vehicle_row(path, row, error);
    if (state == StoreState::missing) {
        std::fprintf(out, "  %s not created yet\n", path.c_str());
        return;
    }
    if (state == StoreState::failed) {
        std::fprintf(out, "  %s unreadable: %s\n", path.c_str(), error.c_str());
        return;
    }
    std::fprintf(out, "  written          %s\n", row.dt.c_str());
    std::fprintf(out, "  position         %s, altitude %s m\n", row.gps.c_str(), row.altitude.c_str());
    std::fprintf(out, "  speed            %s km/h, course %s\n", row.speed.c_str(), row.cog.c_str());
    std::fprintf(out, "  fix              %s (%s)\n", row.glock.c_str(), fix_meaning(row.glock));
    std::fprintf(out, "  doors            %s (%s)\n", row.door.c_str(), door_meaning(row.door));
}

void print_configuration(FILE *out, ConfigView &config)
{
    std::fprintf(out, "\nConfiguration (as in the files now; the daemons read it when they start)\n");
    const struct {
        const char *name;
        bool ok;
        const UciPackage &package;
    } packages[] = {{"sorviklite_config", config.gateway_ok, config.gateway},
                    {"sorvikv1-vehicle_config", config.vehicle_ok, config.vehicle}};
    for (const auto &p : packages) {
        if (!p.ok) {
            std::fprintf(out, "  %s: cannot be read (%s)\n", p.name,
                         fixed_path((std::string("/etc/config/") + p.name).c_str()).c_str());
            continue;
        }
        for (const std::string &line : config_lines(p.package))
            std::fprintf(out, "  %s.%s\n", p.name, line.c_str());
    }
}

} // namespace

int print_status(FILE *out)
{
    const char *root_env = std::getenv("QUORIN_ROOT");
    const std::string root = root_env != nullptr ? root_env : "";
    char now[32] = "";
    const time_t t = time(nullptr);
    struct tm local;
    if (localtime_r(&t, &local) != nullptr)
        strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(out, "Gateway status at %s%s%s\n\n", now, root.empty() ? "" : ", root ", root.c_str());

    ConfigView config = load_config_view();
    const ProcessCounts counts = print_processes(out, root);
    print_broker(out, config);
    for (const SensorPaths &sensor : sensors)
        print_sensor(out, config, sensor);
    print_vehicle(out);
    print_configuration(out, config);
    std::fflush(out);
    return exit_status(counts);
}
