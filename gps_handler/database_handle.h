#pragma once
// Database handles of this daemon: how long they wait for another process's
// lock, and how every path reports a failed close.
#include "db.h"

#include <sqlite3.h>

namespace gps {

// The lock wait of every connection (db_lock_wait_ms, see db.h): the
// uploader and the BLE scanner read these files while this daemon writes
// them; without a wait, a reader that happens to hold the lock for a moment
// turns into a failure.
constexpr int kBusyTimeoutMs = db_lock_wait_ms;

// Closes `db` (nothing to do for nullptr) and sets it to nullptr. On failure
// prints "Database cannot be closed" and "Status = %d", leaves the handle as
// it is and returns 1.
int close_database(sqlite3 *&db);

// SQLite's error text of a failed exec; SQLite leaves it out when it runs
// out of memory for it, and the handle's message stands in.
const char *error_text(sqlite3 *db, const char *error);

// Opens (creating) the VEHICLEDATA database at `path` into `db` with the
// shared lock wait (db_open_waiting), sets WAL mode and creates the table with `create_sql`. Both the
// current-state file and the history file are opened this way; the history
// file (`history_file`) also gets the storage policy of history_storage.h.
// 0, or 1 with the console lines of the step that failed (`db` may then be
// open).
int open_vehicle_database(sqlite3 *&db, const char *path, const char *create_sql, bool history_file = false);

} // namespace gps
