#pragma once
// The sensor-2 history database (path database_sensor2): VEHICLEDATA rows
// appended at the sensing rate, pruned after upload, compacted at the size
// limit. Opened by the main thread, then owned by history_logger.
#include <cstdint>

namespace gps {

// Opens (creating) the file in WAL mode, creates the table and prepares the
// insert. 0, or 1 after its lines; whatever was opened stays for
// close_history_db.
int open_history_db();

// Appends one row with the local time and the present state. 0, or 1 after
// the "Cannot step" lines (the row is lost). Needs history_ready().
int append_history_row();

// Opens a transaction that groups the rows appended until
// commit_history_rows, when none is open. 0, or 1 after a console line (rows
// are then stored one by one).
int begin_history_rows();

// Commits (and so syncs) the rows appended since begin_history_rows. 0, or 1
// after a console line, the rows of the group being lost.
int commit_history_rows();

// True when the database is open with its insert prepared.
bool history_ready();

// Commits the rows of an open group, runs "VACUUM;", then releases the insert and the handle and reopens them.
// A step that fails is reported and 1 returned; the next call carries on from
// the first step not yet done, so a handle or statement that failed to close
// is never used for anything but closing. Reopening retries at once until it
// succeeds or a stop is requested, each failure counted in `failures`.
int compact_history(unsigned &failures);

// Deletes rows with DBID up to `last_id`. 0, or 1 (reported by db.h).
int delete_history_up_to(uint64_t last_id);

// Commits the rows of an open group, finalizes the insert and closes the handle; a failed close prints its lines.
void close_history_db();

} // namespace gps
