#include "db.h"

#include "console.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <time.h>

int db_open_waiting(const char *path, int flags, sqlite3 *&db)
{
    const int rc = sqlite3_open_v2(path, &db, flags, nullptr);
    if (db != nullptr)
        sqlite3_busy_timeout(db, db_lock_wait_ms);
    return rc;
}

namespace {

int64_t monotonic_ms_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

int db_exec_waiting(sqlite3 *db, const char *sql, char **error)
{
    sqlite3_busy_timeout(db, 0);
    const int64_t deadline = monotonic_ms_now() + db_lock_wait_ms;
    int rc = SQLITE_OK;
    for (;;) {
        rc = sqlite3_exec(db, sql, nullptr, nullptr, error);
        const int primary = rc & 0xff;
        if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || monotonic_ms_now() >= deadline)
            break;
        if (error != nullptr && *error != nullptr) {
            sqlite3_free(*error);
            *error = nullptr;
        }
        const timespec step{0, 5 * 1000 * 1000};
        nanosleep(&step, nullptr);
    }
    sqlite3_busy_timeout(db, db_lock_wait_ms);
    return rc;
}

int db_size_mb(const char *path, float &size, int sensor)
{
    struct stat info;
    if (stat(path, &info) != 0) {
        const int err = errno;
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot Calculate Size\n\r", sensor);
        con_printf("QUORIN_ERROR : SENSOR%d : Error = %s\n\r", sensor, std::strerror(err));
        return 1;
    }
    size = static_cast<float>(static_cast<double>(info.st_size) / 1048576.0);
    return 0;
}

namespace {

int exec_delete(sqlite3 *db, const char *sql, const char *table, int sensor)
{
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot Delete values from %s Table\n\r", sensor, table);
        sqlite3_free(error);
        return 1;
    }
    return 0;
}

// Twenty-one bytes: any 64-bit number in decimal and its terminator.
struct ValueText {
    char text[21];
    bool too_long;
};

int copy_last_column(void *context, int columns, char **values, char **)
{
    auto *value = static_cast<ValueText *>(context);
    for (int i = 0; i < columns; ++i) {
        const char *column = values[i] != nullptr ? values[i] : "";
        const size_t len = std::strlen(column);
        value->too_long = len >= sizeof value->text;
        if (value->too_long)
            value->text[0] = '\0';
        else
            std::memcpy(value->text, column, len + 1);
    }
    return 0;
}

} // namespace

int db_delete_up_to(sqlite3 *db, const char *table, uint64_t id, int sensor)
{
    char sql[100];
    std::snprintf(sql, sizeof sql, "DELETE FROM %s WHERE DBID <= %llu", table, static_cast<unsigned long long>(id));
    return exec_delete(db, sql, table, sensor);
}

int db_delete_all(sqlite3 *db, const char *table, int sensor)
{
    char sql[100];
    std::snprintf(sql, sizeof sql, "DELETE FROM %s", table);
    return exec_delete(db, sql, table, sensor);
}

int db_parse_id(const char *text, uint64_t &out)
{
    if (text[0] == '\0') {
        con_line("QUORIN_ERROR : Invalid value");
        return 1;
    }
    uint64_t value = 0;
    bool too_big = false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            con_line("QUORIN_ERROR : Invalid value");
            return 1;
        }
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10)
            too_big = true;
        else
            value = value * 10 + digit;
    }
    if (too_big) {
        con_line("QUORIN_ERROR : Out of range");
        return 1;
    }
    out = value;
    return 0;
}

int db_select_value(sqlite3 *db, const char *table, const char *column, uint64_t &value, int sensor)
{
    char sql[200];
    std::snprintf(sql, sizeof sql, "SELECT %s FROM %s;", column, table);
    ValueText text = {{0}, false};
    char *error = nullptr;
    const int rc = sqlite3_exec(db, sql, copy_last_column, &text, &error);
    if (rc != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Failed to read value from %s\n\r", sensor, table);
        con_printf("QUORIN_ERROR : SENSOR%d : SQL error: %s\n\r", sensor, error != nullptr ? error : sqlite3_errstr(rc));
        con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", sensor, rc);
        sqlite3_free(error);
        return 1;
    }
    uint64_t parsed = value;
    // A text too long for the buffer is reported like any other bad number,
    // rather than cut into a different, valid-looking one.
    if (text.too_long) {
        con_line("QUORIN_ERROR : Invalid value");
    } else if (db_parse_id(text.text, parsed) == 0) {
        value = parsed;
        return 0;
    }
    con_printf("QUORIN_ERROR : SENSOR%d : Invalid Value of %s\n\r", sensor, column);
    return 1;
}
