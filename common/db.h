#pragma once
// SQLite housekeeping of the history files: size, pruning up to the upload
// cursor, reading one stored number. Table and column names are the daemons'
// own constants, never outside input.
#include <cstdint>
#include <memory>
#include <sqlite3.h>

struct SqliteCloser {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
// Owners that close the connection / finalize the statement on every path.
using DbHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// How long a statement waits for another process's lock on a history file
// before it fails. The uploader, the other sensor daemon and a technician's
// sqlite3 read and lock these files at times of their own; without a wait,
// a lock held for a moment turns into lost rows or a failed reopen.
constexpr int db_lock_wait_ms = 1000;

// sqlite3_open_v2 of `path` with `flags`, then the lock wait above on the
// new connection. Every daemon opens its databases this way. The SQLite
// result code of the open; `db` is set as sqlite3_open_v2 sets it (a handle
// to close even on failure).
int db_open_waiting(const char *path, int flags, sqlite3 *&db);

// sqlite3_exec of `sql` on `db`, tried again every 5 ms while another
// process holds the lock, for at most db_lock_wait_ms. SQLite's own wait
// sleeps in growing steps and can keep missing a writer that frees the lock
// only for a moment, and a statement that must turn its read lock into a
// write lock (switching to WAL on a file another process is writing) gets
// no wait at all. Returns sqlite3_exec's result; `error` as sqlite3_exec
// sets it (the last attempt's text, to be freed with sqlite3_free).
int db_exec_waiting(sqlite3 *db, const char *sql, char **error);

// Size of the file at `path` in MiB (bytes / 1,048,576). 0, or 1 with two
// console lines (the second carries the system's error text); `size` is then
// left unchanged. `sensor` only appears in the messages.
int db_size_mb(const char *path, float &size, int sensor);

// "DELETE FROM <table> WHERE DBID <= <id>", the id in unsigned decimal. 0,
// or 1 with a console line.
int db_delete_up_to(sqlite3 *db, const char *table, uint64_t id, int sensor);

// "DELETE FROM <table>". 0, or 1 with a console line.
int db_delete_all(sqlite3 *db, const char *table, int sensor);

// Reads <column> of the last row of <table> as a row identifier (see
// db_parse_id). No row, NULL, a text longer than 20 characters or a text that
// is not such a number fail with the "Invalid Value of" line; `value` is then
// unchanged.
int db_select_value(sqlite3 *db, const char *table, const char *column, uint64_t &value, int sensor);

// Row identifiers are SQLite's 64-bit integers and only ever grow, so a
// long-lived history passes 2^31 and 2^32; every daemon reads and writes them
// as unsigned 64-bit numbers. Parses a decimal text of 0 to 2^63-1 into
// `out`. 0, or 1 after "QUORIN_ERROR : Invalid value" (not a plain decimal
// number) or "QUORIN_ERROR : Out of range" (above 2^63-1), `out` unchanged.
int db_parse_id(const char *text, uint64_t &out);
