#include "snapshot_thread.h"

#include "console.h"
#include "db.h"
#include "paths.h"
#include "scanner_state.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sqlite3.h>
#include <unistd.h>

namespace {

std::mutex snapshot_lock;
VehicleSnapshot vehicle_snapshot = {"0.0,0.0", 0, 0, 0};

// Positions (from 0) of the columns of VEHICLEDATA that the snapshot uses.
constexpr int altitude_column = 1;
constexpr int speed_column = 2;
constexpr int gps_column = 3;
constexpr int glock_column = 4;
constexpr int door_column = 6;

int parse_field(const char *text, int32_t &field)
{
    uint32_t value = 0;
    // A NULL column has no text; it is as invalid as a word.
    if (parse_unsigned(text != nullptr ? text : "", 0, value) != 0)
        return 1;
    field = static_cast<int32_t>(value);
    return 0;
}

} // namespace

VehicleSnapshot copy_vehicle_snapshot()
{
    std::lock_guard<std::mutex> hold(snapshot_lock);
    return vehicle_snapshot;
}

int read_vehicle_row(void *, int columns, char **values, char **)
{
    if (columns <= door_column)
        return 1;
    std::lock_guard<std::mutex> hold(snapshot_lock);
    if (values[altitude_column] == nullptr)
        return 0;
    // A position that is missing or does not fit keeps the last good one
    // rather than a cut, misleading one.
    const char *gps = values[gps_column];
    if (gps != nullptr && std::strlen(gps) < sizeof vehicle_snapshot.GPS)
        std::snprintf(vehicle_snapshot.GPS, sizeof vehicle_snapshot.GPS, "%s", gps);
    if (parse_field(values[glock_column], vehicle_snapshot.GLOCK) != 0)
        return 1;
    if (parse_field(values[speed_column], vehicle_snapshot.SPEED) != 0)
        return 1;
    if (parse_field(values[door_column], vehicle_snapshot.DOOR) != 0)
        return 1;
    return 0;
}

void *snapshot_thread(void *)
{
    {
        std::lock_guard<std::mutex> hold(snapshot_lock);
        vehicle_snapshot = VehicleSnapshot{"0.0,0.0", 0, 0, 0};
    }
    sqlite3 *vehicle_db = nullptr;
    bool open = false;
    const std::string path = fixed_path(vehicle_db_path);
    while (!quit_flag.load()) {
        if (open) {
            char *error = nullptr;
            if (sqlite3_exec(vehicle_db, "SELECT * FROM VEHICLEDATA WHERE DBID=1", read_vehicle_row, nullptr, &error) !=
                SQLITE_OK)
                sqlite3_free(error);
        } else if (access(path.c_str(), R_OK | W_OK) == 0) {
            if (db_open_waiting(path.c_str(), SQLITE_OPEN_READONLY, vehicle_db) == SQLITE_OK) {
                open = true;
            } else {
                sqlite3_close(vehicle_db);
                vehicle_db = nullptr;
            }
        }
        sleep(1);
    }
    // The process is ending; closing keeps the leak checker of test builds quiet.
    sqlite3_close(vehicle_db);
    con_printf("Quiting Thread for getting values of GPS\n\r");
    return nullptr;
}
