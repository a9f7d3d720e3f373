#include "store_reading.h"

#include "db.h"

#include <sys/stat.h>

namespace {

constexpr double mib = 1048576.0;

// A path as a URI filename: '%', '?' and '#' would be read as URI syntax.
std::string uri_for(const std::string &path, const char *mode)
{
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static const char hex[] = "0123456789ABCDEF";
            uri += '%';
            uri += hex[(c >> 4) & 0xF];
            uri += hex[c & 0xF];
        } else {
            uri += c;
        }
    }
    uri += mode;
    return uri;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool open_with(const std::string &path, const char *mode, DbHandle &db, std::string &error)
{
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(uri_for(path, mode).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    db.reset(raw);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(raw, 2000);
        // Opening is lazy: the first read tells whether this way works.
        if (sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK)
            return true;
    }
    error = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    db.reset();
    return false;
}

StoreState open_read_only(const std::string &path, DbHandle &db, std::string &error)
{
    if (!exists(path))
        return StoreState::missing;
    if (!exists(path + "-shm"))
        return open_with(path, "?mode=ro&immutable=1", db, error) ? StoreState::ok : StoreState::failed;
    // A process holds the database in WAL mode: read through its shared
    // memory, without writing read marks into it, to see its latest commit.
    // A shared-memory file left by a process that ended cannot be read that
    // way; the plain read-only open then takes part like any reader.
    if (open_with(path, "?mode=ro&readonly_shm=1", db, error) || open_with(path, "?mode=ro", db, error))
        return StoreState::ok;
    return StoreState::failed;
}

// Runs `sql` with integer parameter `bound` (when >= 0) and hands each row to
// `on_row`. false with `error` filled on failure.
template <typename OnRow>
bool query(sqlite3 *db, const char *sql, long long bound, std::string &error, OnRow on_row)
{
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        return false;
    }
    StmtHandle stmt(raw);
    if (bound >= 0)
        sqlite3_bind_int64(raw, 1, bound);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW)
        on_row(raw);
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

std::string text_column(sqlite3_stmt *stmt, int column)
{
    const unsigned char *text = sqlite3_column_text(stmt, column);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

} // namespace

bool file_size_mib(const std::string &path, double &size)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    size = static_cast<double>(st.st_size) / mib;
    return true;
}

HistorySummary read_history(const std::string &path, const char *table, long long cursor)
{
    HistorySummary summary;
    DbHandle db;
    summary.state = open_read_only(path, db, summary.error);
    if (summary.state != StoreState::ok)
        return summary;
    file_size_mib(path, summary.size_mib);
    file_size_mib(path + "-wal", summary.wal_mib);
    // The table name is one of the two fixed names of the callers.
    const std::string all = std::string("SELECT COUNT(*), MAX(DBID) FROM ") + table;
    const std::string first = std::string("SELECT DT FROM ") + table + " WHERE DBID > ? ORDER BY DBID LIMIT 1";
    const std::string above = std::string("SELECT COUNT(*) FROM ") + table + " WHERE DBID > ?";
    bool ok = query(db.get(), all.c_str(), -1, summary.error, [&](sqlite3_stmt *s) {
        summary.rows = sqlite3_column_int64(s, 0);
        summary.newest_dbid = sqlite3_column_int64(s, 1);
    });
    ok = ok && query(db.get(), first.c_str(), 0, summary.error,
                     [&](sqlite3_stmt *s) { summary.oldest = text_column(s, 0); });
    if (ok && cursor >= 0) {
        ok = query(db.get(), above.c_str(), cursor, summary.error,
                   [&](sqlite3_stmt *s) { summary.above_cursor = sqlite3_column_int64(s, 0); });
        ok = ok && query(db.get(), first.c_str(), cursor, summary.error,
                         [&](sqlite3_stmt *s) { summary.oldest_above = text_column(s, 0); });
    }
    if (!ok)
        summary.state = StoreState::failed;
    return summary;
}

StoreState read_cursor(const std::string &path, long long &value, std::string &error)
{
    DbHandle db;
    const StoreState state = open_read_only(path, db, error);
    if (state != StoreState::ok)
        return state;
    bool found = false;
    if (!query(db.get(), "SELECT LASTDBID FROM LastPtr WHERE DBID = 1", -1, error, [&](sqlite3_stmt *s) {
            value = sqlite3_column_int64(s, 0);
            found = true;
        }))
        return StoreState::failed;
    if (!found) {
        error = "no LastPtr row";
        return StoreState::failed;
    }
    return StoreState::ok;
}

StoreState read_vehicle_row(const std::string &path, VehicleRow &row, std::string &error)
{
    DbHandle db;
    const StoreState state = open_read_only(path, db, error);
    if (state != StoreState::ok)
        return state;
    bool found = false;
    if (!query(db.get(), "SELECT DT, ALTITUDE, SPEED, GPS, GLOCK, COG, DOOR FROM VEHICLEDATA WHERE DBID = 1", -1,
               error, [&](sqlite3_stmt *s) {
                   row = {text_column(s, 0), text_column(s, 1), text_column(s, 2), text_column(s, 3),
                          text_column(s, 4), text_column(s, 5), text_column(s, 6)};
                   found = true;
               }))
        return StoreState::failed;
    if (!found) {
        error = "no current row yet";
        return StoreState::failed;
    }
    return StoreState::ok;
}
