#pragma once
// Direct reads and writes of the daemons' SQLite files, for test set-up and
// assertions. Every call opens and closes its own connection.
#include <string>
#include <vector>

using SqlRows = std::vector<std::vector<std::string>>;

// Rows of `sql` as texts (NULL as "NULL"); empty on any error.
SqlRows sql_rows(const std::string &path, const std::string &sql);
// First column of the first row as a number; `fallback` when none.
long long sql_int(const std::string &path, const std::string &sql, long long fallback = -1);
// Runs statements; true on success. Waits up to 5 s for a busy database.
bool sql_exec(const std::string &path, const std::string &sql);
