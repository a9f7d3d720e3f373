#include "history_logger.h"

#include "console.h"
#include "db.h"
#include "gps_config.h"
#include "history_db.h"
#include "shutdown.h"
#include "timing.h"
#include "upload_cursor.h"

#include <cstdint>

namespace gps {

namespace {

struct LoggerState {
    uint32_t deadline = 1;  // in the past: the first row is written at once
    float size_mb = 0;
    unsigned failures = 0;
    UploadCursor cursor;
};

// One cycle up to its wait.
void log_cycle(LoggerState &logger)
{
    if (db_size_mb(gps_config.history_db_path, logger.size_mb, sensor_number) != 0) {
        note_failure(logger.failures);
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot get file Size\n\r", sensor_number);
        return;
    }
    if (static_cast<float>(gps_config.storage_limit_mb) > logger.size_mb && history_ready()) {
        append_history_row();
    } else if (compact_history(logger.failures) != 0) {
        // Also the way out when a stop ended the reopen attempts: nothing is
        // open to prune.
        return;
    }
    prune_uploaded_rows(logger.cursor);
}

} // namespace

void *history_logger(void *)
{
    LoggerState logger;
    while (quit_flag.load() == 0) {
        log_cycle(logger);
        wait_next_tick(logger.deadline, gps_config.sensing_rate);
    }
    close_upload_cursor(logger.cursor);
    close_history_db();
    return nullptr;
}

} // namespace gps
