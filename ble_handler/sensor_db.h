#pragma once
// The scanner's databases: the sensor-1 history (table BLE, one row per
// stored report), the driver's latest sighting, and the uploader's cursor,
// read to delete what has been uploaded.
#include <ctime>
#include <sqlite3.h>

// Handles opened at start-up by the main thread and used by the scan thread
// alone once it runs.
struct ScannerDbs {
    sqlite3 *sensor = nullptr;               // history, read-write
    sqlite3_stmt *report_insert = nullptr;   // prepared on `sensor`
    sqlite3 *driver = nullptr;               // driver sighting, when tracked
    sqlite3 *cursor = nullptr;               // uploader's cursor, read-only
    bool cursor_open = false;
};

extern ScannerDbs scanner_dbs;

// Opens (creating) the history database at database_sensor1 in WAL mode,
// creates table BLE and prepares report_insert. 0, or 1 after its lines;
// the handle is left for the caller to close.
int open_sensor_db();

// Opens (creating) /tmp/driver_maclist.db in WAL mode with its BLE table.
// 0, or 1 after its lines; the handle is left for the caller to close.
int open_driver_db();

// Closes a handle and clears it. The SQLite result code.
int close_db(sqlite3 *&db);

// Replaces the one driver row with this sighting. Failures are silent.
void record_driver_sighting(const char *address, int rssi, time_t now);

// VACUUMs the history, finalizes report_insert and closes the history.
// 0 when all three steps succeeded, 1 otherwise.
int compact_sensor_db();

// Deletes the history rows that the uploader's cursor has passed. 0 when the
// cycle may wait as usual (also when there is no cursor file yet), 1 when the
// cursor could not be read and the next cycle should start at once.
int prune_uploaded();
