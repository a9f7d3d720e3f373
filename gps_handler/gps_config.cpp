#include "gps_config.h"

#include "config.h"
#include "console.h"

#include <cstdint>
#include <cstring>

namespace gps {

GpsConfig gps_config;

namespace {

// Room for a number: 29 characters and the terminator.
constexpr size_t kNumberCapacity = 30;

enum class Read { kOk, kEmpty, kInvalid };

// An empty value is reported here when `report_empty`; EN_S2 leaves it to
// parse_unsigned, whose "Invalid value" line then comes first.
Read read_number(const char *key, bool report_empty, uint32_t &value)
{
    char text[kNumberCapacity] = {0};
    config_get(key, text, sizeof text);
    if (report_empty && text[0] == '\0') {
        con_printf("QUORIN_ERROR : Cannot Read Parameter\n\r");
        return Read::kEmpty;
    }
    return parse_unsigned(text, 0, value) == 0 ? Read::kOk : Read::kInvalid;
}

} // namespace

int load_gps_config()
{
    uint32_t value = 0;
    if (read_number("sorviklite_config.@VehicleData[0].EN_S2", false, value) != Read::kOk) {
        con_line("QUORIN_ERROR : Invalid Enable Sensor 2 Value");
        return 1;
    }
    gps_config.sensor2_enabled = value;
    // %u: these are unsigned, and a large value must echo as itself.
    con_printf("Enable Enable Sensor 2\t\t= %u\n\r", gps_config.sensor2_enabled);

    if (read_number("sorviklite_config.@VehicleData[0].SR_S2", true, value) != Read::kOk)
        return 1;
    gps_config.sensing_rate = value;
    con_printf("Sensor 2 Sensing Rate\t\t= %u\n\r", gps_config.sensing_rate);

    const Read limit = read_number("sorviklite_config.@VehicleData[0].PR_S2", true, value);
    if (limit == Read::kInvalid)
        con_line("QUORIN_ERROR : Invalid Sensor 2 Max Storage Limit Value");
    if (limit != Read::kOk)
        return 1;
    gps_config.storage_limit_mb = value;
    con_printf("Sensor 2 Max Storage Limit\t= %u\n\r", gps_config.storage_limit_mb);

    char path[kHistoryPathCapacity] = {0};
    config_get("sorviklite_config.@VehicleData[0].database_sensor2", path, sizeof path);
    if (path[0] == '\0') {
        con_printf("QUORIN_ERROR : Cannot Read Parameter\n\r");
        return 1;
    }
    std::memcpy(gps_config.history_db_path, path, sizeof path);
    con_printf("Sensor 2 DB Path\t\t= %s\n\r", gps_config.history_db_path);
    return 0;
}

} // namespace gps
