#include "sql.h"

#include "db.h"

#include <cstdlib>

namespace {

DbHandle open_db(const std::string &path)
{
    sqlite3 *raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    DbHandle db(raw);
    if (db)
        sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

int collect_row(void *context, int columns, char **values, char **)
{
    auto *rows = static_cast<SqlRows *>(context);
    rows->emplace_back();
    for (int i = 0; i < columns; ++i)
        rows->back().push_back(values[i] != nullptr ? values[i] : "NULL");
    return 0;
}

} // namespace

SqlRows sql_rows(const std::string &path, const std::string &sql)
{
    SqlRows rows;
    DbHandle db = open_db(path);
    if (!db || sqlite3_exec(db.get(), sql.c_str(), collect_row, &rows, nullptr) != SQLITE_OK)
        return SqlRows();
    return rows;
}

long long sql_int(const std::string &path, const std::string &sql, long long fallback)
{
    const SqlRows rows = sql_rows(path, sql);
    if (rows.empty() || rows[0].empty() || rows[0][0] == "NULL")
        return fallback;
    return std::strtoll(rows[0][0].c_str(), nullptr, 10);
}

bool sql_exec(const std::string &path, const std::string &sql)
{
    DbHandle db = open_db(path);
    return db && sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}
