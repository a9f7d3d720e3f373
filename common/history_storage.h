#pragma once
// How the two history files are kept on storage that may lose power at any
// moment (flash on the board). A row is synced within kHistorySyncBoundS of
// being stored: every commit is synced before it returns, and a writer that
// groups rows commits them within the bound. The policy lowers the bytes each
// commit writes without changing what a reader of the file sees.
#include <cstdint>
#include <sqlite3.h>

// Longest time, in seconds, between storing a row and its reaching storage.
constexpr uint32_t kHistorySyncBoundS = 5;

// Page size given to a history file when it is created. Each synced commit
// writes the pages it touched (the table's last leaf, the AUTOINCREMENT
// counter, now and then the header): 512-byte pages make that about 1 KiB
// where SQLite's default 4 KiB pages write about 8 KiB. A file that exists
// keeps the page size it has.
constexpr int kHistoryPageSize = 512;

// WAL pages after which a commit copies the log back into the file. The log
// restarts from its beginning afterwards (it is never truncated, which would
// cost a metadata write each time), so this also bounds its size.
constexpr int kHistoryAutocheckpointPages = 1000;

// Applies the policy to a connection just opened on a history file, before
// its journal mode is set (the page size only takes effect on a file that has
// no content yet). 0, or 1 after a console line naming `sensor` and SQLite's
// error text; the connection is then left as it was opened.
int history_storage_apply(sqlite3 *db, int sensor);

// Starts a transaction that groups rows, when none is open on `db`.
// 0, or 1 after a console line.
int history_begin(sqlite3 *db, int sensor);

// Commits the open transaction, if there is one, syncing its rows.
// 0, or 1 after a console line (the transaction is then rolled back and its
// rows are lost, like a single row that cannot be stored).
int history_commit(sqlite3 *db, int sensor);
