#include "upload_cursor.h"

#include "console.h"
#include "database_handle.h"
#include "db.h"
#include "history_db.h"
#include "paths.h"
#include "shutdown.h"

#include <unistd.h>

namespace gps {

namespace {

int open_cursor(UploadCursor &cursor, const std::string &path)
{
    const int rc = db_open_waiting(path.c_str(), SQLITE_OPEN_READONLY, cursor.db);
    if (rc == SQLITE_OK)
        return 0;
    con_printf("QUORIN_ERROR : SENSOR%d : Cannot Last Ptr database\n\r", sensor_number);
    con_printf("QUORIN_ERROR : Sensor%d : Status = %d\n\r", sensor_number, rc);
    const int close_rc = sqlite3_close(cursor.db);
    if (close_rc != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot close Last Ptr Daatabase\n\r", sensor_number);
        con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", sensor_number, close_rc);
    }
    cursor.db = nullptr;
    return 1;
}

} // namespace

int prune_uploaded_rows(UploadCursor &cursor)
{
    const std::string path = fixed_path("/tmp/sensor2_lastptr.db");
    if (access(path.c_str(), R_OK | W_OK) != 0)
        return 0;
    if (cursor.db == nullptr && open_cursor(cursor, path) != 0)
        return 1;
    if (db_select_value(cursor.db, "LastPtr", "LASTDBID", cursor.last_uploaded, sensor_number) != 0) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot get Last Ptr value from database\n\r", sensor_number);
        return 1;
    }
    return delete_history_up_to(cursor.last_uploaded);
}

void close_upload_cursor(UploadCursor &cursor) { close_database(cursor.db); }

} // namespace gps
