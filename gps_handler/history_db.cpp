#include "history_db.h"

#include "console.h"
#include "database_handle.h"
#include "db.h"
#include "gps_config.h"
#include "history_storage.h"
#include "row_group.h"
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

// Rows are grouped into one synced commit over at most this long, which
// leaves the rest of kHistorySyncBoundS for a late wake-up and the sync
// itself.
constexpr int64_t kGroupSpanMs = 3000;

RowGroup &rows()
{
    static RowGroup group;
    group.sensor = sensor_number;
    group.span_ms = kGroupSpanMs;
    return group;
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
    row_group_attach(rows(), history, insert);
    return 0;
}

int commit_history_rows() { return row_group_commit(rows()); }

int64_t history_rows_due_in_ms() { return row_group_due_in_ms(rows()); }

bool history_ready() { return history != nullptr && insert != nullptr; }

int append_history_row()
{
    char when[32];
    const time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    RowValues values;
    vehicle_state_row_values(values, false);
    KeptRow row;
    row_text(row, when);
    row_int(row, values.altitude);
    row_int(row, values.speed);
    row_text(row, values.gps);
    row_int(row, values.glock);
    row_text(row, values.cog);
    row_int(row, values.door);
    return row_group_add(rows(), row);
}

int compact_history()
{
    if (history == nullptr)
        return 1;
    HistorySpace space;
    if (history_space(history, space, sensor_number) != 0 ||
        !history_compaction_frees_enough(space, gps_config.storage_limit_mb))
        return 0;
    // A compaction cannot run inside the group's transaction.
    commit_history_rows();
    char error[256];
    if (history_compact(history, error, sizeof error) == 0)
        return 0;
    con_printf("QUORIN_ERROR : SENSOR%d : Cannot reclaim free space from database\n\r", sensor_number);
    con_printf("QUORIN_ERROR : %s\n\r", error);
    return 1;
}

int delete_history_up_to(uint64_t last_id)
{
    if (history == nullptr)
        return 1;
    return db_delete_up_to(history, "VEHICLEDATA", last_id, sensor_number);
}

void close_history_db(bool commit)
{
    if (commit && history_ready())
        commit_history_rows();
    // Closing rolls an open group back; its rows stay kept.
    row_group_attach(rows(), nullptr, nullptr);
    sqlite3_finalize(insert);
    insert = nullptr;
    if (history != nullptr && close_database(history) != 0)
        // A handle that will not close cannot be reopened over; drop it.
        history = nullptr;
}

} // namespace gps
