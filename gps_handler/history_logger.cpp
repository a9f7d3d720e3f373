#include "history_logger.h"

#include "console.h"
#include "db.h"
#include "gps_config.h"
#include "history_db.h"
#include "history_storage.h"
#include "row_group.h"
#include "shutdown.h"
#include "timing.h"
#include "upload_cursor.h"

#include <cstdint>
#include <cstring>
#include <ctime>

namespace gps {

namespace {

struct LoggerState {
    uint32_t deadline = 1;  // in the past: the first row is written at once
    float size_mb = 0;
    UploadCursor cursor;
    bool full = false;        // the file is at its limit (reported once)
    bool unwritable = false;  // the history cannot be opened (reported once)
    int64_t next_open_ms = 0; // after a failed open in a writable directory
};

// A file that will not open where the directory takes writes (a damaged
// file) is tried again this long later, not every cycle with its lines.
constexpr int64_t kReopenAfterMs = 30000;

// Seconds the coming wait_next_tick will sleep: up to the deadline while it
// lies ahead (a wall clock stepped back makes this longer than a period),
// else to the next multiple of the period.
uint32_t coming_wait_s(uint32_t deadline, uint32_t period)
{
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    if (period == 0)
        return 0;
    return now < deadline ? deadline - now : period - now % period;
}

// Commits the group unless it is still not due when the next cycle's row
// is added: a group never waits past its span for a wait to end.
void settle_group(const LoggerState &logger)
{
    const int64_t due = history_rows_due_in_ms();
    if (due < 0)
        return;
    const int64_t wait_ms = static_cast<int64_t>(coming_wait_s(logger.deadline, gps_config.sensing_rate)) * 1000;
    if (due >= wait_ms && quit_flag.load() == 0)
        return;
    commit_history_rows();
}

// Opens a closed history when its path takes writes again; until then the
// rows stay in memory. One line when this starts; the group reports when
// its rows reach the file again.
bool history_writable(LoggerState &logger)
{
    if (history_ready())
        return true;
    const int err = history_path_writable(gps_config.history_db_path);
    if (err == 0 && row_group_now_ms() < logger.next_open_ms)
        return false;
    if (err == 0 && open_history_db() == 0) {
        logger.unwritable = false;
        return true;
    }
    if (err == 0) {
        close_history_db();
        logger.next_open_ms = row_group_now_ms() + kReopenAfterMs;
    }
    if (!logger.unwritable)
        con_printf("QUORIN_ERROR : SENSOR%d : History cannot be written, rows kept in memory: %s\n\r", sensor_number,
                   err != 0 ? std::strerror(err) : "cannot open it");
    logger.unwritable = true;
    return false;
}

// One cycle up to its wait.
void log_cycle(LoggerState &logger)
{
    if (!history_writable(logger)) {
        if (gps_config.storage_limit_mb > 0)
            append_history_row();
        return;
    }
    if (db_size_mb(gps_config.history_db_path, logger.size_mb, sensor_number) != 0) {
        // The file went away with its directory (a card removed): the row
        // is kept, and the history opened anew once the path takes writes.
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot get file Size\n\r", sensor_number);
        close_history_db(false);
        if (gps_config.storage_limit_mb > 0)
            append_history_row();
        return;
    }
    const float limit = static_cast<float>(gps_config.storage_limit_mb);
    bool full = limit <= logger.size_mb;
    // At the limit the file is compacted only when pruning freed enough to
    // bring it below; a failed compaction is reported and pruning goes on.
    if (full && compact_history() == 0 &&
        db_size_mb(gps_config.history_db_path, logger.size_mb, sensor_number) == 0)
        full = limit <= logger.size_mb;
    history_report_limit(logger.full, full, sensor_number, gps_config.storage_limit_mb);
    if (!full)
        append_history_row();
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
