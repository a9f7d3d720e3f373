#include "history_logger.h"

#include "console.h"
#include "db.h"
#include "gps_config.h"
#include "history_db.h"
#include "history_storage.h"
#include "shutdown.h"
#include "timing.h"
#include "upload_cursor.h"

#include <cstdint>
#include <ctime>

namespace gps {

namespace {

// Rows are grouped into one synced commit over at most this many seconds,
// which leaves the rest of kHistorySyncBoundS for a late wake-up and the
// sync itself. At a period this long or longer every cycle commits its row
// (with the cycle's pruning in the same commit).
constexpr int64_t kGroupSpanMs = 3000;

struct LoggerState {
    uint32_t deadline = 1;  // in the past: the first row is written at once
    float size_mb = 0;
    unsigned failures = 0;
    UploadCursor cursor;
    int64_t group_started_ms = -1;  // monotonic time of the group's first row; -1: no group
};

int64_t monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Commits the group unless the next cycle's row still falls within its span.
void settle_group(LoggerState &logger)
{
    if (logger.group_started_ms < 0)
        return;
    const int64_t next_row_ms = monotonic_ms() + static_cast<int64_t>(gps_config.sensing_rate) * 1000;
    if (next_row_ms - logger.group_started_ms < kGroupSpanMs && quit_flag.load() == 0)
        return;
    commit_history_rows();
    logger.group_started_ms = -1;
}

// One cycle up to its wait.
void log_cycle(LoggerState &logger)
{
    if (db_size_mb(gps_config.history_db_path, logger.size_mb, sensor_number) != 0) {
        note_failure(logger.failures);
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot get file Size\n\r", sensor_number);
        settle_group(logger);
        return;
    }
    if (static_cast<float>(gps_config.storage_limit_mb) > logger.size_mb && history_ready()) {
        if (logger.group_started_ms < 0 && begin_history_rows() == 0)
            logger.group_started_ms = monotonic_ms();
        append_history_row();
    } else {
        // The compaction commits an open group before anything else.
        logger.group_started_ms = -1;
        if (compact_history(logger.failures) != 0) {
            // Also the way out when a stop ended the reopen attempts:
            // nothing is open to prune.
            return;
        }
    }
    prune_uploaded_rows(logger.cursor);
    settle_group(logger);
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
