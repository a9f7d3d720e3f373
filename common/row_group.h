#pragma once
// Rows of a history written in groups, one synced commit per group, by both
// sensor daemons. The group keeps a copy of every row it has not yet seen
// committed: SQLite rolls a transaction back on its own after a full disk or
// an I/O error, and the copies are then written again once the disk takes
// them, instead of the group being lost. A history that cannot be opened at
// all (read-only or missing directory) keeps its rows the same way.
#include <cstddef>
#include <cstdint>
#include <sqlite3.h>
#include <vector>

// Columns of the widest history row, and room for all text columns of one
// row (a BLE row: time 19, address 12, payload 62, position up to 49).
constexpr int kRowColumns = 8;
constexpr size_t kRowTextCapacity = 256;

// Rows kept in memory while the history cannot take them, per daemon. At
// about 400 bytes a row that is at most 400 KiB; 17 minutes of vehicle rows
// at one a second, or about 7 minutes of BLE rows at the demo's 35 beacons
// every 15 s. Rows beyond it are dropped and counted.
constexpr size_t kRowGroupKeepLimit = 1024;

// After a failed write the group tries again this long later, not at once:
// a full disk answers every attempt the same way for a while.
constexpr int64_t kRowGroupRetryMs = 1000;

// One row's values, in the order of the insert statement's parameters.
struct KeptRow {
    int columns = 0;
    bool is_text[kRowColumns] = {};
    int64_t number[kRowColumns] = {};
    uint16_t text_at[kRowColumns] = {};
    char text[kRowTextCapacity] = {};
    size_t text_used = 0;
};

// Append a column to `row`. A text that does not fit in what is left of the
// row's room is cut; a column past kRowColumns is ignored.
void row_text(KeptRow &row, const char *value);
void row_int(KeptRow &row, int64_t value);

struct RowGroup {
    sqlite3 *db = nullptr;            // the history; nullptr while it is closed
    sqlite3_stmt *insert = nullptr;   // prepared on db, one parameter per column
    int sensor = 0;                   // names the daemon in console lines
    int64_t span_ms = 4000;           // a group falls due this long after its first row
    std::vector<KeptRow> rows;        // not yet committed, oldest first
    size_t in_transaction = 0;        // how many of `rows` the open transaction holds
    int64_t first_ms = -1;            // monotonic time of the oldest kept row; -1: none
    int64_t retry_at_ms = -1;         // while failing: when to try again; -1: not failing
    uint64_t dropped = 0;             // rows dropped in this episode of failures
};

// Points the group at a history just opened (or at nothing, db nullptr,
// before it is closed: commit first). Rows kept meanwhile stay kept.
void row_group_attach(RowGroup &group, sqlite3 *db, sqlite3_stmt *insert);

// Keeps `row` and inserts it into the open group, beginning one when none
// is open; a group of kRowGroupKeepLimit rows is committed first. While the
// history fails or is closed the row is only kept; when kRowGroupKeepLimit
// rows are kept already it is dropped and counted. 0 when the row is kept or
// stored, 1 when it was dropped.
int row_group_add(RowGroup &group, const KeptRow &row);

// Milliseconds until the group should be committed (0: now), or -1 when no
// row is waiting. While failing, the time of the next attempt.
int64_t row_group_due_in_ms(const RowGroup &group);

// Commits the kept rows, writing again first those a failed attempt lost.
// 0 when no row is left waiting, 1 when they are still kept (one console
// line with SQLite's error when an episode of failures starts; when it ends,
// one line naming the rows dropped meanwhile, if any). Also 1 without a
// line while the history is closed.
int row_group_commit(RowGroup &group);

// Monotonic clock of the groups, in milliseconds.
int64_t row_group_now_ms();
