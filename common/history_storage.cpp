#include "history_storage.h"

#include "console.h"
#include "db.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

int exec_or_report(sqlite3 *db, const char *sql, const char *what, int sensor)
{
    char *error = nullptr;
    if (db_exec_waiting(db, sql, &error) == SQLITE_OK)
        return 0;
    con_printf("QUORIN_ERROR : SENSOR%d : Cannot %s: %s\n\r", sensor, what,
               error != nullptr ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return 1;
}

int read_number_row(void *context, int columns, char **values, char **)
{
    if (columns > 0 && values[0] != nullptr)
        *static_cast<int64_t *>(context) = std::strtoll(values[0], nullptr, 10);
    return 0;
}

int read_number(sqlite3 *db, const char *sql, int64_t &value)
{
    return sqlite3_exec(db, sql, read_number_row, &value, nullptr) == SQLITE_OK ? 0 : 1;
}

// The directory part of `path` ("." for a bare name).
void directory_of(const char *path, char *dir, size_t size)
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr)
        std::snprintf(dir, size, ".");
    else if (slash == path)
        std::snprintf(dir, size, "/");
    else
        std::snprintf(dir, size, "%.*s", static_cast<int>(slash - path), path);
}

// SQLite syncs the directory when it creates a log, but not when it creates
// the database file itself: a power cut could then lose the whole file,
// synced rows and all, with its directory entry.
void sync_directory_of(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return;
    char dir[512];
    directory_of(path, dir, sizeof dir);
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

} // namespace

int history_storage_apply(sqlite3 *db, int sensor)
{
    // SQLite opens a file it may not write read-only without a word; every
    // row would then fail on its own.
    if (sqlite3_db_readonly(db, "main") == 1) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot write the history: read-only file or file system\n\r", sensor);
        return 1;
    }
    char sql[256];
    // synchronous FULL syncs the log at every commit, which is what makes the
    // loss bound hold; NORMAL would only sync at checkpoints. Deleted rows
    // are uploaded data, so zeroing their space on every prune (the build's
    // default on some systems) only costs writes.
    // Incremental vacuum lets a compaction give back only the pages pruning
    // freed, with no copy of the whole file.
    std::snprintf(sql, sizeof sql,
                  "PRAGMA page_size=%d;PRAGMA auto_vacuum=INCREMENTAL;PRAGMA synchronous=FULL;"
                  "PRAGMA secure_delete=OFF;PRAGMA wal_autocheckpoint=%d;",
                  kHistoryPageSize, kHistoryAutocheckpointPages);
    if (exec_or_report(db, sql, "set storage policy", sensor) != 0)
        return 1;
    sync_directory_of(sqlite3_db_filename(db, "main"));
    // The file's own page size, for a file that existed before.
    int64_t page_size = kHistoryPageSize;
    read_number(db, "PRAGMA page_size", page_size);
    // A WAL frame is a page and its 24-byte header.
    std::snprintf(sql, sizeof sql, "PRAGMA journal_size_limit=%lld;",
                  static_cast<long long>(kHistoryLogLimitPages) * (page_size + 24));
    return exec_or_report(db, sql, "set storage policy", sensor);
}

void history_storage_temp_beside(const char *history_path)
{
    char path[512];
    directory_of(history_path, path, sizeof path);
    char *dir = sqlite3_mprintf("%s", path);
    if (dir == nullptr)
        return;
    // SQLite's documented way: memory from sqlite3_mprintf, set before any
    // connection exists; the previous value is SQLite's to free.
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = dir;
}

int history_path_writable(const char *path)
{
    char dir[512];
    directory_of(path, dir, sizeof dir);
    if (access(dir, W_OK | X_OK) != 0)
        return errno;
    if (access(path, W_OK) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

int history_space(sqlite3 *db, HistorySpace &space, int sensor)
{
    HistorySpace read;
    int64_t mode = 0;
    if (read_number(db, "PRAGMA page_size", read.page_size) != 0 ||
        read_number(db, "PRAGMA page_count", read.page_count) != 0 ||
        read_number(db, "PRAGMA freelist_count", read.free_pages) != 0 ||
        read_number(db, "PRAGMA auto_vacuum", mode) != 0) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot read the history's free space: %s\n\r", sensor,
                   sqlite3_errmsg(db));
        return 1;
    }
    read.auto_vacuum = static_cast<int>(mode);
    space = read;
    return 0;
}

bool history_compaction_frees_enough(const HistorySpace &space, uint32_t limit_mb)
{
    if (space.free_pages <= 0)
        return false;
    const int64_t kept = (space.page_count - space.free_pages) * space.page_size;
    return kept < static_cast<int64_t>(limit_mb) * 1048576;
}

int history_compact(sqlite3 *db, char *error, size_t size)
{
    int64_t mode = 0;
    read_number(db, "PRAGMA auto_vacuum", mode);
    // A file of full auto-vacuum switches to incremental without a rebuild;
    // one without auto-vacuum needs VACUUM once, its copy kept on disk (the
    // temporary directory is beside the history, see
    // history_storage_temp_beside).
    const char *sql = mode == 0 ? "PRAGMA auto_vacuum=INCREMENTAL;PRAGMA temp_store=FILE;VACUUM;"
                                : "PRAGMA auto_vacuum=INCREMENTAL;PRAGMA incremental_vacuum;";
    char *text = nullptr;
    int result = 0;
    if (db_exec_waiting(db, sql, &text) != SQLITE_OK) {
        std::snprintf(error, size, "%s", text != nullptr ? text : sqlite3_errmsg(db));
        result = 1;
    }
    sqlite3_free(text);
    if (sqlite3_get_autocommit(db) == 0)
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    // The file only shrinks once the log is copied back; a reader in the
    // log makes this give up (SQLITE_BUSY) and the journal size limit cuts
    // the log later instead.
    const int checkpoint = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    if (checkpoint != SQLITE_OK && checkpoint != SQLITE_BUSY && result == 0) {
        std::snprintf(error, size, "%s", sqlite3_errmsg(db));
        result = 1;
    }
    return result;
}

void history_report_limit(bool &full, bool now_full, int sensor, uint32_t limit_mb)
{
    // A limit of 0 stores nothing by configuration, not by an episode.
    if (now_full == full || limit_mb == 0)
        return;
    full = now_full;
    if (now_full)
        con_printf("QUORIN_ERROR : SENSOR%d : History at its limit of %u MiB, new rows are not stored until "
                   "uploaded rows are deleted\n\r",
                   sensor, static_cast<unsigned>(limit_mb));
    else
        con_printf("SENSOR%d : History below its limit, rows stored again\n\r", sensor);
}
