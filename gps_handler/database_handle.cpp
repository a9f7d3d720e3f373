#include "database_handle.h"

#include "console.h"
#include "db.h"
#include "history_storage.h"
#include "shutdown.h"

namespace gps {

int close_database(sqlite3 *&db)
{
    const int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Database cannot be closed\n\r", sensor_number);
        con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", sensor_number, rc);
        return 1;
    }
    db = nullptr;
    return 0;
}

int open_vehicle_database(sqlite3 *&db, const char *path, const char *create_sql, bool history_file)
{
    const int rc = db_open_waiting(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, db);
    if (rc != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot open the VEHICLE DATA database\n\r", sensor_number);
        con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", sensor_number, rc);
        return 1;
    }
    if (history_file && history_storage_apply(db, sensor_number) != 0)
        return 1;
    char *error = nullptr;
    if (db_exec_waiting(db, "PRAGMA journal_mode=WAL", &error) != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot set pragma mode %s\n", sensor_number, error_text(db, error));
        sqlite3_free(error);
        return 1;
    }
    if (sqlite3_exec(db, create_sql, nullptr, nullptr, &error) != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot execture querry. Error = %s\n", sensor_number,
                   error_text(db, error));
        sqlite3_free(error);
        return 1;
    }
    return 0;
}

const char *error_text(sqlite3 *db, const char *error) { return error != nullptr ? error : sqlite3_errmsg(db); }

} // namespace gps
