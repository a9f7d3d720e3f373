#pragma once
// How the two history files are kept on storage that may lose power at any
// moment (flash on the board). A row is synced within kHistorySyncBoundS of
// being stored: every commit is synced before it returns, and a writer that
// groups rows commits them within the bound. The policy lowers the bytes each
// commit writes without changing what a reader of the file sees.
#include <cstddef>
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
// restarts from its beginning afterwards, so this also bounds its size in
// steady use.
constexpr int kHistoryAutocheckpointPages = 1000;

// The log is cut back to this many pages (with their frame headers) when it
// restarts, which only a compaction or a long lock makes it outgrow: in
// steady use it stays below and is never truncated (a truncation costs a
// metadata write).
constexpr int kHistoryLogLimitPages = kHistoryAutocheckpointPages + 200;

// Applies the policy to a connection just opened on a history file, before
// its journal mode is set (the page size and incremental vacuum only take
// effect on a file that has no content yet; a file of full auto-vacuum is
// switched to incremental). 0, or 1 after a console line naming `sensor` and SQLite's
// error text; the connection is then left as it was opened.
int history_storage_apply(sqlite3 *db, int sensor);

// Where SQLite puts the temporary copy a plain VACUUM makes (the one-time
// conversion of a file made before incremental vacuum): the directory of
// `history_path`, not the system's temporary directory, which is RAM on the
// board. Process-wide; called once, before any connection is opened.
void history_storage_temp_beside(const char *history_path);

// Whether a history at `path` can be written now, checked without writing:
// its directory exists and takes writes, and so does the file if it exists.
// 0, or the errno that tells why not (EROFS for a read-only file system,
// ENOENT for a missing directory).
int history_path_writable(const char *path);

// Pages of an open history file.
struct HistorySpace {
    int64_t page_size = 0;
    int64_t page_count = 0;
    int64_t free_pages = 0;  // on the freelist: what a compaction gives back
    int auto_vacuum = 0;     // 0 none, 1 full, 2 incremental
};

// Reads the file's pages. 0, or 1 after a console line with SQLite's error.
int history_space(sqlite3 *db, HistorySpace &space, int sensor);

// True when compacting would bring the file below `limit_mb` MiB: at the
// limit a compaction that cannot do so rewrites pages for nothing.
bool history_compaction_frees_enough(const HistorySpace &space, uint32_t limit_mb);

// Gives the free pages back to the file system. A file in incremental mode
// moves only the pages that lie beyond the space it keeps (about what it
// frees); a file made before is converted once by a plain VACUUM, its
// temporary copy beside the file. Then the log is checkpointed and cut to
// nothing, unless a reader holds it (it is then cut to
// kHistoryLogLimitPages when it next restarts). 0, or 1 with SQLite's
// error text in `error` (the caller reports it); no transaction is left
// open either way.
int history_compact(sqlite3 *db, char *error, size_t size);

// Tells, once per episode, that the history reached its limit and stores no
// new rows until uploaded rows are deleted, and when it is below it again.
// `full` is the caller's episode flag.
void history_report_limit(bool &full, bool now_full, int sensor, uint32_t limit_mb);
