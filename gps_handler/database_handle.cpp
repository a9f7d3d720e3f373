#include "database_handle.h"

#include "console.h"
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

} // namespace gps
