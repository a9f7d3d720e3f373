#pragma once
// The scanner's databases: the sensor-1 history (table BLE, one row per
// stored report), the driver's latest sighting, and the uploader's cursor,
// read to delete what has been uploaded.
#include <cstdint>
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
    bool rows_pending = false;               // a transaction of rows is open on `sensor`
    int64_t rows_since_ms = 0;               // monotonic time of its first row
};

// Rows are committed in groups: at the end of each window, before anything
// that closes or compacts the history, at a stop, and at the latest this
// long after the first row of the group, so that a row reaches storage
// within 5 s of being stored (the commit itself takes the rest).
constexpr int64_t commit_after_ms = 4000;

extern ScannerDbs scanner_dbs;

// Opens (creating) the history database at database_sensor1 in WAL mode,
// creates table BLE and prepares report_insert. 0, or 1 after its lines;
// the handle is left for the caller to close.
int open_sensor_db();

// Opens the group transaction if none is open (before an insert). 0, or 1
// when it cannot be begun (the row is then stored on its own).
int begin_rows();

// Commits the open group of rows, if any. 0, or 1 with its lines; a group
// that SQLite rolled back on its own is gone either way, one that could not
// be committed stays open for the next attempt, due one group's time later.
int commit_rows();

// Milliseconds until the open group is due for its commit (0: overdue), or
// -1 when no rows are pending.
int64_t commit_due_in_ms();

// Opens (creating) /tmp/driver_maclist.db in WAL mode with its BLE table.
// 0, or 1 after its lines; the handle is left for the caller to close.
int open_driver_db();

// Closes a handle and clears it. The SQLite result code.
int close_db(sqlite3 *&db);

// Replaces the one driver row with this sighting. Failures are silent.
void record_driver_sighting(const char *address, int rssi, time_t now);

// Commits pending rows, VACUUMs the history, finalizes report_insert and
// closes the history.
// 0 when all three steps succeeded, 1 otherwise.
int compact_sensor_db();

// Deletes the history rows that the uploader's cursor has passed. 0 when the
// cycle may wait as usual (also when there is no cursor file yet), 1 when the
// cursor could not be read and the next cycle should start at once.
int prune_uploaded();
