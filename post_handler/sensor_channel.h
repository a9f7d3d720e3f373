#pragma once
// One sensor's upload path: its history database (read-only), its cursor
// database, its schedule and its cursors. Used by the main thread only.
#include "db.h"

#include <cstdint>
#include <string>
#include <vector>

// A batch published and not yet acknowledged.
struct InFlightBatch {
    int mid;            // message id given by the client
    uint64_t last_dbid; // DBID of its last row
};

struct SensorChannel {
    int sensor = 0;              // 1 (BLE) or 2 (vehicle data), as in "SENSOR%d"
    const char *cursor_path = "";  // fixed path of the LastPtr database
    uint32_t enabled = 0;        // 0 disables the channel
    uint32_t posting_rate = 0;   // s
    const char *database_path = "";
    DbHandle sensor_db;          // history database, read-only
    DbHandle cursor_db;          // LastPtr database
    bool channel_open = false;   // both databases are open
    uint32_t upload_deadline = 1;  // tick_due schedule point
    // Row identifiers, 64-bit as SQLite's (see db_parse_id).
    uint64_t read_cursor = 0;    // DBID of the last row taken into a batch
    uint64_t sent_cursor = 0;    // read_cursor of the batch being delivered
    uint64_t confirmed_cursor = 0;  // highest DBID the broker acknowledged in this run
    std::string batch_text;      // row objects of the current batch, comma-separated
    bool query_failing = false;  // the last batch query failed (its line is printed)
    bool batch_full = false;     // the last query stopped at the rows-per-batch value or the byte limit
    bool catching_up = false;    // more than a batch is waiting: the next goes without waiting for the period
    std::vector<InFlightBatch> in_flight;  // oldest first
};

extern SensorChannel ble_channel;
extern SensorChannel vehicle_channel;

// Sets each channel's sensor number and cursor path, and copies its enable
// flag, posting rate and database path from uploader_config.
void configure_channels();

// Opens the history database read-only and the cursor database, when the
// history file exists and is readable and writable. Sets channel_open and
// returns 0 when both are open; otherwise leaves both closed and returns 1.
int open_channel(SensorChannel &channel);

// Closes the cursor database, then the history database.
void close_channel(SensorChannel &channel);
