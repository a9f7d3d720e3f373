#pragma once
// The vehicle snapshot: a copy of the current vehicle-state row, refreshed
// once a second, that every stored report carries.
#include <cstdint>

struct VehicleSnapshot {
    char GPS[50];
    int32_t GLOCK;
    int32_t SPEED;
    int32_t DOOR;
};

// A consistent copy of all four fields, taken under the snapshot lock.
VehicleSnapshot copy_vehicle_snapshot();

// Row callback for "SELECT * FROM VEHICLEDATA WHERE DBID=1": updates the
// snapshot under its lock. 0 to continue, non-zero when a number is invalid.
int read_vehicle_row(void *context, int columns, char **values, char **names);

// Thread entry: resets the snapshot, then copies the vehicle row every second
// until quit_flag is set, opening /tmp/gps_values.db once it is accessible.
void *snapshot_thread(void *);
