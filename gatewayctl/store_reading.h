#pragma once
// Read-only looks into the daemons' SQLite files while the daemons use them.
// Nothing here creates, changes or locks a file for writing: a database that
// no process holds open in write-ahead-log mode is read as an immutable file,
// since even a read-only connection would otherwise leave -wal and -shm files
// behind.
#include <string>

enum class StoreState { ok, missing, failed };

struct HistorySummary {
    StoreState state = StoreState::missing;
    std::string error;            // SQLite's text when state is failed
    double size_mib = 0;          // main file; the size limit counts this one
    double wal_mib = 0;           // write-ahead log beside it
    long long rows = 0;           // rows in the table
    std::string oldest;           // DT of the lowest DBID; empty without rows
    long long above_cursor = -1;  // rows with DBID above LASTDBID; -1 when the cursor is unknown
    std::string oldest_above;     // DT of the lowest of those
    long long newest_dbid = 0;
};

// Summary of history table `table` ("BLE" or "VEHICLEDATA") in the file at
// `path`; `cursor` is LASTDBID, or -1 when unknown.
HistorySummary read_history(const std::string &path, const char *table, long long cursor);

// LASTDBID of the LastPtr row in the cursor file at `path`.
StoreState read_cursor(const std::string &path, long long &value, std::string &error);

struct VehicleRow {
    std::string dt, altitude, speed, gps, glock, cog, door;
};

// Row 1 of VEHICLEDATA in the current-state file at `path`.
StoreState read_vehicle_row(const std::string &path, VehicleRow &row, std::string &error);

// Size of the file at `path` in MiB; false when it does not exist.
bool file_size_mib(const std::string &path, double &size);
