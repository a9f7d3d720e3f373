#pragma once
// The sensor-2 history database (path database_sensor2): VEHICLEDATA rows
// appended at the sensing rate, pruned after upload, compacted at the size
// limit. Opened by the main thread, then owned by history_logger.
#include <cstdint>

namespace gps {

// Opens (creating) the file in WAL mode, creates the table and prepares the
// insert. 0, or 1 after its lines; whatever was opened stays for
// close_history_db. Rows kept while the history was closed are written with
// the next commit.
int open_history_db();

// Adds one row with the local time and the present state to the group of
// rows (row_group.h): stored in the open transaction, or kept in memory
// while the history is closed or its disk refuses it. 0, or 1 when the row
// was dropped (kRowGroupKeepLimit rows kept already).
int append_history_row();

// Commits (and so syncs) the rows of the group, writing again those a
// failed attempt lost. 0, or 1 when rows are still kept.
int commit_history_rows();

// Milliseconds until the group should be committed (0: now), or -1 when no
// row is waiting.
int64_t history_rows_due_in_ms();

// True when the database is open with its insert prepared.
bool history_ready();

// At the size limit: compacts the file (history_compact) when the pages
// pruning freed bring it below the limit, and writes nothing otherwise.
// Rows of an open group are committed first. 0, or 1 after the line of a
// failed compaction; the history stays open either way.
int compact_history();

// Deletes rows with DBID up to `last_id`. 0, or 1 (reported by db.h).
int delete_history_up_to(uint64_t last_id);

// Commits the rows of an open group (unless `commit` is false: the file is
// gone, and a commit would write into a file no one can open), finalizes
// the insert and closes the handle; a failed close prints its lines. Rows
// not committed stay kept for the next opening.
void close_history_db(bool commit = true);

} // namespace gps
