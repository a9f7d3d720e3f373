#include "current_db.h"

#include "console.h"
#include "database_handle.h"
#include "paths.h"
#include "shutdown.h"
#include "vehicle_state.h"

#include <cstdio>
#include <ctime>
#include <sqlite3.h>

namespace gps {

namespace {

sqlite3 *current_db = nullptr;

// Runs `sql`; on failure returns 1 with SQLite's error text in `error`
// (released by the caller after printing).
int exec(const char *sql, char *&error)
{
    error = nullptr;
    return sqlite3_exec(current_db, sql, nullptr, nullptr, &error) == SQLITE_OK ? 0 : 1;
}

const char *text_of(const char *error) { return error_text(current_db, error); }

} // namespace

int open_current_db()
{
    if (open_vehicle_database(current_db, fixed_path("/tmp/gps_values.db").c_str(),
                              "CREATE TABLE IF NOT EXISTS VEHICLEDATA(DT varchar, ALTITUDE INT, SPEED INT, GPS varchar, "
                              "GLOCK INT, COG varchar, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);") != 0)
        return 1;
    char *error = nullptr;
    if (exec("INSERT OR IGNORE INTO VEHICLEDATA VALUES ('1970-01-01 00:00:00',0,0,'0.0,0.0',0,'0.0',0,1);", error) !=
        0) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot insert inital values in GPS Values Table\n\r", sensor_number);
        con_printf("QUORIN_ERROR : SENSOR%d : Error = %s\n\r", sensor_number, text_of(error));
        sqlite3_free(error);
        return 1;
    }
    return 0;
}

int write_current_row()
{
    char when[32];
    const time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    RowValues row;
    vehicle_state_row_values(row, true);
    if (current_db == nullptr)
        return 1;
    // The texts are this daemon's own number formats, never outside text.
    char sql[256];
    std::snprintf(sql, sizeof sql,
                  "UPDATE VEHICLEDATA SET DT='%s', ALTITUDE=%d, SPEED=%d, GPS='%s', GLOCK=%d, COG='%s', DOOR=%d "
                  "WHERE DBID=1",
                  when, row.altitude, row.speed, row.gps, row.glock, row.cog, row.door);
    char *error = nullptr;
    const int rc = exec(sql, error);
    sqlite3_free(error);
    return rc;
}

void close_current_db() { close_database(current_db); }

} // namespace gps
