#pragma once
// The daemon's four settings, read once at start-up from the first
// VehicleData section of sorviklite_config and echoed on the console.
#include <cstddef>

namespace gps {

// Room for the history path: 49 characters and the terminator.
constexpr size_t kHistoryPathCapacity = 50;

struct GpsConfig {
    unsigned sensor2_enabled = 0;   // EN_S2: non-zero runs the history logger
    unsigned sensing_rate = 0;      // SR_S2: seconds between history rows
    unsigned storage_limit_mb = 0;  // PR_S2: history file size limit, MiB
    char history_db_path[kHistoryPathCapacity] = {0};  // database_sensor2
};

extern GpsConfig gps_config;

// Reads EN_S2, SR_S2, PR_S2 and database_sensor2 in that order into
// gps_config, echoing each accepted value. 0 when all four are valid; 1 at the
// first missing or invalid one, after its console line.
int load_gps_config();

} // namespace gps
