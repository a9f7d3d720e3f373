#include "history_db.h"

#include "console.h"
#include "database_handle.h"
#include "db.h"
#include "gps_config.h"
#include "history_storage.h"
#include "shutdown.h"
#include "vehicle_state.h"

#include <climits>
#include <cstdint>
#include <ctime>
#include <sqlite3.h>

namespace gps {

namespace {

sqlite3 *history = nullptr;
sqlite3_stmt *insert = nullptr;
// Compaction progress: VACUUM done, statement finalized; the handle's close
// and the reopen follow.
bool vacuumed = false;

const char *text_of(const char *error) { return error_text(history, error); }

int exec(const char *sql, char *&error)
{
    error = nullptr;
    return sqlite3_exec(history, sql, nullptr, nullptr, &error) == SQLITE_OK ? 0 : 1;
}

int reopen(unsigned &failures)
{
    while (quit_flag.load() == 0) {
        if (open_history_db() == 0)
            return 0;
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot create sensor database\n\r", sensor_number);
        sqlite3_finalize(insert);
        insert = nullptr;
        close_database(history);
        // A handle that will not close cannot be reopened over; drop it.
        history = nullptr;
        note_failure(failures);
    }
    return 1;
}

} // namespace

int open_history_db()
{
    if (open_vehicle_database(history, gps_config.history_db_path,
                              "CREATE TABLE IF NOT EXISTS VEHICLEDATA(DT varchar, ALTITUDE INT, SPEED INT, GPS varchar, "
                              "GLOCK INT, COG varchar,DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);",
                              true) != 0)
        return 1;
    const int prc = sqlite3_prepare_v2(history, "INSERT INTO VEHICLEDATA VALUES (?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
    if (prc != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot prepare Vehicle Data statement\n\r", sensor_number);
        con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", sensor_number, prc);
        return 1;
    }
    return 0;
}

int begin_history_rows() { return history != nullptr ? history_begin(history, sensor_number) : 1; }

int commit_history_rows() { return history != nullptr ? history_commit(history, sensor_number) : 0; }

bool history_ready() { return history != nullptr && insert != nullptr; }

int append_history_row()
{
    char when[32];
    const time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    RowValues row;
    vehicle_state_row_values(row, false);
    sqlite3_bind_text(insert, 1, when, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 2, row.altitude);
    sqlite3_bind_int(insert, 3, row.speed);
    sqlite3_bind_text(insert, 4, row.gps, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 5, row.glock);
    sqlite3_bind_text(insert, 6, row.cog, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 7, row.door);
    const int rc = sqlite3_step(insert);
    int result = 0;
    if (rc != SQLITE_DONE) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot step for Adding data in databse\n\r", sensor_number);
        con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", sensor_number, rc);
        result = 1;
    }
    sqlite3_reset(insert);
    return result;
}

int compact_history(unsigned &failures)
{
    if (insert != nullptr && !vacuumed) {
        // VACUUM cannot run inside a transaction; a failed commit has
        // already rolled the group back and reported it.
        commit_history_rows();
        char *error = nullptr;
        if (exec("VACUUM;", error) != 0) {
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot reclaim free space from database\n\r", sensor_number);
            con_printf("QUORIN_ERROR : %s\n\r", text_of(error));
            sqlite3_free(error);
            return 1;
        }
        vacuumed = true;
    }
    if (insert != nullptr) {
        // The statement is released whatever finalize answers; the answer
        // only repeats the outcome of its last step.
        const int rc = sqlite3_finalize(insert);
        insert = nullptr;
        if (rc != SQLITE_OK) {
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot Finalize Sensor Statement\n\r", sensor_number);
            return 1;
        }
    }
    if (history != nullptr) {
        const int rc = sqlite3_close(history);
        if (rc != SQLITE_OK) {
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot close Sensor Database\n\r", sensor_number);
            con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", sensor_number, rc);
            return 1;
        }
        history = nullptr;
    }
    vacuumed = false;
    return reopen(failures);
}

int delete_history_up_to(uint64_t last_id)
{
    if (history == nullptr)
        return 1;
    return db_delete_up_to(history, "VEHICLEDATA", last_id, sensor_number);
}

void close_history_db()
{
    commit_history_rows();
    sqlite3_finalize(insert);
    insert = nullptr;
    close_database(history);
}

} // namespace gps
