#include "sensor_db.h"

#include "console.h"
#include "db.h"
#include "history_storage.h"
#include "paths.h"
#include "scanner_state.h"

#include <cstdio>
#include <unistd.h>

ScannerDbs scanner_dbs;

namespace {

constexpr const char *history_table =
    "CREATE TABLE IF NOT EXISTS BLE(DT varchar, MAC varchar, RSSI INT, PAYLOAD varchar, GPS varchar, "
    "GLOCK INT, SPEED INT, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);";
constexpr const char *driver_table =
    "CREATE TABLE IF NOT EXISTS BLE(MAC varchar, RSSI INT, DT INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);";

// Open with the lock wait, WAL, create: the steps both writable databases share; the history
// also gets its storage policy.
int open_with_table(const char *path, const char *create, sqlite3 *&db, bool history = false)
{
    const int rc = db_open_waiting(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, db);
    if (rc != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot open the sensor database\n\r", scanner_sensor);
        con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", scanner_sensor, rc);
        return 1;
    }
    if (history && history_storage_apply(db, scanner_sensor) != 0)
        return 1;
    char *error = nullptr;
    if (db_exec_waiting(db, "PRAGMA journal_mode=WAL", &error) != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot set pragma mode %s\n", scanner_sensor, error != nullptr ? error : "");
        sqlite3_free(error);
        return 1;
    }
    if (sqlite3_exec(db, create, nullptr, nullptr, &error) != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot execture querry. Error = %s\n", scanner_sensor,
                   error != nullptr ? error : "");
        sqlite3_free(error);
        return 1;
    }
    return 0;
}

} // namespace

void store_row(const KeptRow &row) { row_group_add(scanner_dbs.rows, row); }

int commit_rows() { return row_group_commit(scanner_dbs.rows); }

int64_t commit_due_in_ms() { return row_group_due_in_ms(scanner_dbs.rows); }

void release_insert()
{
    commit_rows();
    row_group_attach(scanner_dbs.rows, scanner_dbs.sensor, nullptr);
    sqlite3_finalize(scanner_dbs.report_insert);
    scanner_dbs.report_insert = nullptr;
}

int open_sensor_db()
{
    scanner_dbs.rows.sensor = scanner_sensor;
    scanner_dbs.rows.span_ms = commit_after_ms;
    if (open_with_table(scanner_config.database_sensor1, history_table, scanner_dbs.sensor, true) != 0)
        return 1;
    const int rc = sqlite3_prepare_v2(scanner_dbs.sensor, "INSERT INTO BLE VALUES (?,?,?,?,?,?,?,?,?)", -1,
                                      &scanner_dbs.report_insert, nullptr);
    if (rc != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot prepare Vehicle Data statement\n\r", scanner_sensor);
        con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", scanner_sensor, rc);
        return 1;
    }
    row_group_attach(scanner_dbs.rows, scanner_dbs.sensor, scanner_dbs.report_insert);
    return 0;
}

int open_driver_db()
{
    return open_with_table(fixed_path(driver_db_path).c_str(), driver_table, scanner_dbs.driver);
}

int close_db(sqlite3 *&db)
{
    // Closing the history would roll its open group of rows back; rows the
    // commit could not write stay kept for the next opening.
    if (db != nullptr && db == scanner_dbs.sensor) {
        commit_rows();
        row_group_attach(scanner_dbs.rows, nullptr, nullptr);
    }
    const int rc = sqlite3_close(db);
    if (rc == SQLITE_OK)
        db = nullptr;
    return rc;
}

void record_driver_sighting(const char *address, int rssi, time_t now)
{
    if (scanner_dbs.driver == nullptr)
        return;
    char sql[100];
    std::snprintf(sql, sizeof sql, "INSERT OR REPLACE INTO BLE VALUES('%s',%d,%lld,1);", address, rssi,
                  static_cast<long long>(now));
    char *error = nullptr;
    if (sqlite3_exec(scanner_dbs.driver, sql, nullptr, nullptr, &error) != SQLITE_OK)
        sqlite3_free(error);
}

int compact_sensor_db()
{
    HistorySpace space;
    if (history_space(scanner_dbs.sensor, space, scanner_sensor) != 0 ||
        !history_compaction_frees_enough(space, scanner_config.PR_S1))
        return 0;
    // A compaction cannot run inside the group's transaction.
    commit_rows();
    char error[256];
    if (history_compact(scanner_dbs.sensor, error, sizeof error) == 0)
        return 0;
    con_printf("QUORIN_ERROR : SENSOR%d : Cannot compact the history: %s\n\r", scanner_sensor, error);
    return 1;
}

int prune_uploaded()
{
    const std::string path = fixed_path(cursor_db_path);
    if (access(path.c_str(), R_OK | W_OK) != 0)
        return 0;
    if (!scanner_dbs.cursor_open) {
        const int rc = db_open_waiting(path.c_str(), SQLITE_OPEN_READONLY, scanner_dbs.cursor);
        if (rc != SQLITE_OK) {
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot Last Ptr database\n\r", scanner_sensor);
            con_printf("QUORIN_ERROR : Sensor%d : Status = %d\n\r", scanner_sensor, rc);
            const int closed = close_db(scanner_dbs.cursor);
            if (closed != SQLITE_OK) {
                con_printf("QUORIN_ERROR : SENSOR%d : Cannot close Last Ptr Daatabase\n\r", scanner_sensor);
                con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", scanner_sensor, closed);
            }
            return 1;
        }
        scanner_dbs.cursor_open = true;
    }
    uint64_t last_id = 0;
    if (db_select_value(scanner_dbs.cursor, "LastPtr", "LASTDBID", last_id, scanner_sensor) != 0) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot get Last Ptr value from database\n\r", scanner_sensor);
        return 1;
    }
    if (scanner_dbs.sensor != nullptr)
        db_delete_up_to(scanner_dbs.sensor, "BLE", last_id, scanner_sensor);
    return 0;
}
