#include "upload_cursor.h"

#include "console.h"
#include "db.h"
#include "paths.h"

#include <cstdio>

int open_cursor_db(SensorChannel &channel)
{
    const int sensor = channel.sensor;
    const std::string path = fixed_path(channel.cursor_path);
    sqlite3 *raw = nullptr;
    const int rc = db_open_waiting(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, raw);
    channel.cursor_db.reset(raw);
    if (rc != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot open the Last Ptr database\n\r", sensor);
        con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", sensor, rc);
        return 1;
    }
    sqlite3 *db = channel.cursor_db.get();
    char *error = nullptr;
    if (db_exec_waiting(db, "PRAGMA journal_mode=WAL", &error) != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot set pragma mode %s\n", sensor, error != nullptr ? error : "");
        sqlite3_free(error);
        return 1;
    }
    if (sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS LastPtr(LASTDBID INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);",
                     nullptr, nullptr, &error) != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot execture querry. Error = %s\n", sensor,
                   error != nullptr ? error : "");
        sqlite3_free(error);
        return 1;
    }
    if (sqlite3_exec(db, "INSERT OR IGNORE INTO LastPtr VALUES (0,1);", nullptr, nullptr, &error) != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot insert inital values in GPS Values Table\n\r", sensor);
        con_printf("QUORIN_ERROR : SENSOR%d : Error = %s\n\r", sensor, error != nullptr ? error : "");
        sqlite3_free(error);
        return 1;
    }
    return 0;
}

int store_cursor(sqlite3 *db, uint64_t value, int sensor)
{
    char sql[80];
    std::snprintf(sql, sizeof sql, "UPDATE LastPtr SET LASTDBID=%llu WHERE DBID=1",
                  static_cast<unsigned long long>(value));
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot update GPS Values Table\n\r", sensor);
        con_printf("QUORIN_ERROR : SENSOR%d : Error = %s\n\r", sensor, error != nullptr ? error : "");
        sqlite3_free(error);
        return 1;
    }
    return 0;
}

void take_dbid(SensorChannel &channel, const char *dbid)
{
    uint64_t value = channel.read_cursor;
    if (dbid == nullptr || db_parse_id(dbid, value) != 0) {
        con_printf("QUORIN_ERROR : Invalid DBID Value\n\r");
        return;
    }
    channel.read_cursor = value;
}

namespace {

// One line when a run of failures starts, naming what SQLite said; the
// sensor's history fills meanwhile, so silence would hide it for good.
void report_query_failure(SensorChannel &channel, const char *table, const char *error)
{
    if (channel.query_failing)
        return;
    channel.query_failing = true;
    con_printf("QUORIN_ERROR : SENSOR%d : Cannot read rows from %s Table : %s\n\r", channel.sensor, table, error);
}

void report_query_success(SensorChannel &channel, const char *table)
{
    if (!channel.query_failing)
        return;
    channel.query_failing = false;
    con_printf("SENSOR%d : Rows of %s Table read again\n\r", channel.sensor, table);
}

// Every column's text, NULL as a null pointer, as sqlite3_exec hands them.
void row_texts(sqlite3_stmt *stmt, int columns, char **values)
{
    for (int i = 0; i < columns; ++i)
        values[i] = reinterpret_cast<char *>(const_cast<unsigned char *>(sqlite3_column_text(stmt, i)));
}

} // namespace

int query_batch(sqlite3 *db, const char *table, uint32_t rows, int columns, SensorChannel &channel,
                RowAppender append)
{
    std::string().swap(channel.batch_text);
    char sql[128];
    std::snprintf(sql, sizeof sql, "SELECT * FROM %s WHERE DBID > %llu ORDER BY DBID LIMIT %u", table,
                  static_cast<unsigned long long>(channel.read_cursor), static_cast<unsigned>(rows));
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        report_query_failure(channel, table, sqlite3_errmsg(db));
        return 1;
    }
    StmtHandle stmt(raw);
    // A table of another shape is not one the sensor daemons write: nothing
    // of it can be sent, and it must not pass for an empty one.
    if (sqlite3_column_count(stmt.get()) != columns || columns > kMaxColumns) {
        char error[64];
        std::snprintf(error, sizeof error, "%d columns where %d are expected", sqlite3_column_count(stmt.get()),
                      columns);
        report_query_failure(channel, table, error);
        return 1;
    }
    const uint64_t before = channel.read_cursor;
    channel.batch_full = false;
    uint32_t looked_at = 0;
    uint64_t passed = before;  // DBID of the last row looked at, taken or skipped
    char *values[kMaxColumns];
    int rc;
    const char *error = nullptr;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const size_t size = channel.batch_text.size();
        const uint64_t cursor = channel.read_cursor;
        row_texts(stmt.get(), columns, values);
        // A callback that asks to stop ends the query as a failure, as
        // sqlite3_exec would.
        if (append(&channel, columns, values, nullptr) != 0) {
            rc = SQLITE_ABORT;
            error = sqlite3_errstr(rc);
            break;
        }
        // The byte limit holds exactly: the row that crosses it goes back
        // and waits for the next batch, unless it is the batch's only row.
        if (size != 0 && channel.batch_text.size() > kBatchTextLimit) {
            channel.batch_text.resize(size);
            channel.read_cursor = cursor;
            channel.batch_full = true;
            break;
        }
        ++looked_at;
        passed = static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), columns - 1));
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        report_query_failure(channel, table, error != nullptr ? error : sqlite3_errmsg(db));
        // Rows taken before the failure are in no message: counting them as
        // read would let a later batch move LASTDBID past them.
        channel.read_cursor = before;
        std::string().swap(channel.batch_text);
        return 1;
    }
    report_query_success(channel, table);
    if (rows != 0 && looked_at == rows)
        channel.batch_full = true;
    if (channel.batch_text.empty()) {
        // Rows that are all skipped are never sent; passing them keeps them
        // from coming back at every period and stalling the sensor.
        if (passed > channel.read_cursor)
            channel.read_cursor = passed;
        return 1;
    }
    channel.batch_text.pop_back();
    return 0;
}
