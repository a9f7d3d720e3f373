#pragma once
// The upload cursor databases ("/tmp/sensor<n>_lastptr.db", table LastPtr,
// one row) through which the sensor daemons learn which rows they may delete,
// and the query that reads the next batch of a sensor table.
#include "sensor_channel.h"

#include <cstddef>
#include <cstdint>
#include <sqlite3.h>

// Row callback of query_batch, as sqlite3_exec calls it with the channel as
// context: it may skip the row; otherwise it sets read_cursor from the last
// column (DBID) and appends one object and a comma to batch_text.
using RowAppender = int (*)(void *channel, int columns, char **values, char **names);

// Opens or creates the channel's cursor database into channel.cursor_db (WAL
// mode, table LastPtr, row 1 with LASTDBID 0 unless present). 0, or 1 after
// its console lines; the caller then closes what was opened.
int open_cursor_db(SensorChannel &channel);

// Writes `value` (unsigned decimal) into LASTDBID of row 1. 0, or 1 after
// two console lines.
int store_cursor(sqlite3 *db, uint64_t value, int sensor);

// Most columns a sensor table has.
constexpr int kMaxColumns = 16;

// Bytes of row objects in one batch: with its envelope a message stays
// under 1 MiB (1,048,576 bytes), whatever the rows-per-batch value. Rows
// beyond it wait for the next batch; a single row is always taken.
constexpr size_t kBatchTextLimit = 1048576 - 256;

// Reads the next `rows` rows of `table` above read_cursor, in DBID order, into
// batch_text through `append`, up to kBatchTextLimit bytes. 0 when at least
// one row was taken (the final comma removed); 1 when none was or the query
// failed. When every row read was skipped, read_cursor passes them.
// batch_full tells whether the query stopped at `rows` rows or at the byte
// limit, so that more may be waiting. A failed
// query (also a table without exactly `columns` columns) leaves read_cursor
// where it was, so no row of it counts as read, and prints one line when a
// run of failures starts; the first query that works again prints one line.
int query_batch(sqlite3 *db, const char *table, uint32_t rows, int columns, SensorChannel &channel,
                RowAppender append);

// Sets read_cursor from the DBID text (db_parse_id); on failure prints
// "QUORIN_ERROR : Invalid DBID Value" and leaves it.
void take_dbid(SensorChannel &channel, const char *dbid);
