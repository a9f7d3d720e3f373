#include "row_group.h"

#include "console.h"
#include "db.h"

#include <cstring>
#include <time.h>

namespace {

uint16_t text_bytes_left(const KeptRow &row) { return static_cast<uint16_t>(kRowTextCapacity - row.text_used); }

int write_row(sqlite3_stmt *insert, const KeptRow &row)
{
    for (int i = 0; i < row.columns; ++i) {
        if (row.is_text[i])
            sqlite3_bind_text(insert, i + 1, row.text + row.text_at[i], -1, SQLITE_STATIC);
        else
            sqlite3_bind_int64(insert, i + 1, row.number[i]);
    }
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Whatever SQLite kept of the transaction goes: every kept row is written
// again at the next attempt, in its order.
void fail(RowGroup &group, int rc)
{
    const char *error = group.db != nullptr ? sqlite3_errmsg(group.db) : sqlite3_errstr(rc);
    if (group.retry_at_ms < 0)
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot write rows to the history, %u kept to write again: %s\n\r",
                   group.sensor, static_cast<unsigned>(group.rows.size()), error);
    if (group.db != nullptr && sqlite3_get_autocommit(group.db) == 0)
        sqlite3_exec(group.db, "ROLLBACK", nullptr, nullptr, nullptr);
    group.in_transaction = 0;
    group.retry_at_ms = row_group_now_ms() + kRowGroupRetryMs;
}

// Brings the open transaction up to every kept row, beginning it when none
// is open (a rollback of SQLite's own may have ended it). 0, or 1 after fail.
int catch_up(RowGroup &group)
{
    if (sqlite3_get_autocommit(group.db) != 0) {
        group.in_transaction = 0;
        // IMMEDIATE takes the write lock now, under the lock wait: a
        // deferred group that had to wait at its first insert could be
        // refused at every later one without any wait.
        const int rc = db_exec_waiting(group.db, "BEGIN IMMEDIATE", nullptr);
        if (rc != SQLITE_OK) {
            fail(group, rc);
            return 1;
        }
    }
    while (group.in_transaction < group.rows.size()) {
        const int rc = write_row(group.insert, group.rows[group.in_transaction]);
        if (rc != SQLITE_OK) {
            fail(group, rc);
            return 1;
        }
        ++group.in_transaction;
    }
    return 0;
}

} // namespace

int64_t row_group_now_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void row_text(KeptRow &row, const char *value)
{
    if (row.columns >= kRowColumns || row.text_used >= kRowTextCapacity)
        return;
    const size_t room = text_bytes_left(row);
    size_t length = std::strlen(value);
    if (length >= room)
        length = room - 1;
    std::memcpy(row.text + row.text_used, value, length);
    row.text[row.text_used + length] = '\0';
    row.is_text[row.columns] = true;
    row.text_at[row.columns] = static_cast<uint16_t>(row.text_used);
    row.text_used += length + 1;
    ++row.columns;
}

void row_int(KeptRow &row, int64_t value)
{
    if (row.columns >= kRowColumns)
        return;
    row.is_text[row.columns] = false;
    row.number[row.columns] = value;
    ++row.columns;
}

void row_group_attach(RowGroup &group, sqlite3 *db, sqlite3_stmt *insert)
{
    group.db = db;
    group.insert = insert;
    group.in_transaction = 0;
    // A history just opened is tried at once with the rows kept meanwhile.
    if (db != nullptr && group.retry_at_ms >= 0)
        group.retry_at_ms = row_group_now_ms();
}

int row_group_add(RowGroup &group, const KeptRow &row)
{
    // A group that fills its room while the disk takes rows (a flood of
    // reports) is committed early rather than dropping rows.
    if (group.rows.size() >= kRowGroupKeepLimit && group.retry_at_ms < 0 && group.db != nullptr &&
        group.insert != nullptr)
        row_group_commit(group);
    if (group.rows.size() >= kRowGroupKeepLimit) {
        ++group.dropped;
        return 1;
    }
    group.rows.push_back(row);
    if (group.first_ms < 0)
        group.first_ms = row_group_now_ms();
    if (group.db == nullptr || group.insert == nullptr) {
        // Closed: the episode is under way, and its end is reported.
        if (group.retry_at_ms < 0)
            group.retry_at_ms = row_group_now_ms() + kRowGroupRetryMs;
        return 0;
    }
    if (group.retry_at_ms < 0)
        catch_up(group);
    return 0;
}

int64_t row_group_due_in_ms(const RowGroup &group)
{
    if (group.rows.empty())
        return -1;
    const int64_t due = group.retry_at_ms >= 0 ? group.retry_at_ms : group.first_ms + group.span_ms;
    const int64_t left = due - row_group_now_ms();
    return left > 0 ? left : 0;
}

int row_group_commit(RowGroup &group)
{
    if (group.rows.empty())
        return 0;
    if (group.db == nullptr || group.insert == nullptr)
        return 1;
    if (catch_up(group) != 0)
        return 1;
    const int rc = db_exec_waiting(group.db, "COMMIT", nullptr);
    if (rc != SQLITE_OK) {
        fail(group, rc);
        return 1;
    }
    if (group.retry_at_ms >= 0 || group.dropped != 0) {
        if (group.dropped != 0)
            con_printf("QUORIN_ERROR : SENSOR%d : %llu rows dropped while the history could not be written\n\r",
                       group.sensor, static_cast<unsigned long long>(group.dropped));
        con_printf("SENSOR%d : Rows written to the history again\n\r", group.sensor);
    }
    group.rows.clear();
    group.in_transaction = 0;
    group.first_ms = -1;
    group.retry_at_ms = -1;
    group.dropped = 0;
    return 0;
}
