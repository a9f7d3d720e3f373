#include "upload_cursor.h"

#include "console.h"
#include "paths.h"

#include <cstdio>

int open_cursor_db(SensorChannel &channel)
{
    const int sensor = channel.sensor;
    const std::string path = fixed_path(channel.cursor_path);
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    channel.cursor_db.reset(raw);
    if (rc != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot open the Last Ptr database\n\r", sensor);
        con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", sensor, rc);
        return 1;
    }
    sqlite3 *db = channel.cursor_db.get();
    char *error = nullptr;
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &error) != SQLITE_OK) {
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

int query_batch(sqlite3 *db, const char *table, uint32_t rows, SensorChannel &channel, RowAppender append)
{
    std::string().swap(channel.batch_text);
    char sql[128];
    std::snprintf(sql, sizeof sql, "SELECT * FROM %s WHERE DBID > %llu ORDER BY DBID LIMIT %u", table,
                  static_cast<unsigned long long>(channel.read_cursor), static_cast<unsigned>(rows));
    const uint64_t before = channel.read_cursor;
    char *error = nullptr;
    if (sqlite3_exec(db, sql, append, &channel, &error) != SQLITE_OK) {
        sqlite3_free(error);
        // Rows taken before the failure are in no message: counting them as
        // read would let a later batch move LASTDBID past them.
        channel.read_cursor = before;
        std::string().swap(channel.batch_text);
        return 1;
    }
    if (channel.batch_text.empty())
        return 1;
    channel.batch_text.pop_back();
    return 0;
}
