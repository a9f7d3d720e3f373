#pragma once
// The scanner's databases: the sensor-1 history (table BLE, one row per
// stored report), the driver's latest sighting, and the uploader's cursor,
// read to delete what has been uploaded.
#include "row_group.h"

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
    RowGroup rows;                           // stored rows not yet committed
    bool full = false;                       // the history is at its limit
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

// Stores one history row (DT, MAC, RSSI, PAYLOAD, GPS, GLOCK, SPEED, DOOR)
// in the open group of rows (row_group.h): a row the disk does not take is
// kept and written again.
void store_row(const KeptRow &row);

// Commits the kept rows, if any (row_group_commit). 0, or 1 when they are
// still kept, due again after kRowGroupRetryMs.
int commit_rows();

// Milliseconds until the kept rows are due for their commit (0: overdue), or
// -1 when no rows are pending.
int64_t commit_due_in_ms();

// Commits what it can, then finalizes report_insert; rows not written stay
// kept for the next opening.
void release_insert();

// Opens (creating) /tmp/driver_maclist.db in WAL mode with its BLE table.
// 0, or 1 after its lines; the handle is left for the caller to close.
int open_driver_db();

// Closes a handle and clears it. The SQLite result code.
int close_db(sqlite3 *&db);

// Replaces the one driver row with this sighting. Failures are silent.
void record_driver_sighting(const char *address, int rssi, time_t now);

// At the size limit: compacts the history when the pages that pruning freed
// bring it below the limit (history_compact), and leaves it as it is
// otherwise, so that a full history costs no writes. Pending rows are
// committed first. 0, or 1 after the line of a failed compaction (the file
// stays open and usable either way).
int compact_sensor_db();

// Deletes the history rows that the uploader's cursor has passed. 0 when the
// cycle may wait as usual (also when there is no cursor file yet), 1 when the
// cursor could not be read and the next cycle should start at once.
int prune_uploaded();
