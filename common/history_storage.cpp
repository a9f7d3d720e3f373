#include "history_storage.h"

#include "console.h"
#include "db.h"

#include <cstdio>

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

} // namespace

int history_storage_apply(sqlite3 *db, int sensor)
{
    char sql[256];
    // synchronous FULL syncs the log at every commit, which is what makes the
    // loss bound hold; NORMAL would only sync at checkpoints. Deleted rows
    // are uploaded data, so zeroing their space on every prune (the build's
    // default on some systems) only costs writes.
    std::snprintf(sql, sizeof sql,
                  "PRAGMA page_size=%d;PRAGMA synchronous=FULL;PRAGMA secure_delete=OFF;"
                  "PRAGMA wal_autocheckpoint=%d;PRAGMA journal_size_limit=-1;",
                  kHistoryPageSize, kHistoryAutocheckpointPages);
    return exec_or_report(db, sql, "set storage policy", sensor);
}

int history_begin(sqlite3 *db, int sensor)
{
    if (sqlite3_get_autocommit(db) == 0)
        return 0;
    return exec_or_report(db, "BEGIN IMMEDIATE;", "begin rows", sensor);
}

int history_commit(sqlite3 *db, int sensor)
{
    if (sqlite3_get_autocommit(db) != 0)
        return 0;
    if (exec_or_report(db, "COMMIT;", "commit rows", sensor) == 0)
        return 0;
    // A commit that failed may leave the transaction open; keeping it would
    // hold rows back past the bound and block every later compaction.
    if (sqlite3_get_autocommit(db) == 0)
        sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return 1;
}
