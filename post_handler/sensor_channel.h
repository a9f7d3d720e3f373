#pragma once
// One sensor's upload path: its history database (read-only), its cursor
// database, its schedule and its cursors. Used by the main thread only.
#include "db.h"
#include "publish_ack.h"

#include <cstdint>
#include <string>
#include <vector>

// A batch published and not yet acknowledged.
struct InFlightBatch {
    Ticket ticket;       // its delivery ticket
    uint64_t last_dbid;  // DBID of its last row
    size_t bytes;        // payload as published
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
    bool period_due = false;     // the posting period came and its batch has not gone yet
    // Row identifiers, 64-bit as SQLite's (see db_parse_id).
    uint64_t read_cursor = 0;    // DBID of the last row taken into a batch (or passed over)
    uint64_t confirmed_cursor = 0;  // LASTDBID: end of the run of batches the broker acknowledged
    std::string batch_text;      // row objects of the current batch, comma-separated
    bool query_failing = false;  // the last batch query failed (its line is printed)
    bool batch_full = false;     // the last query stopped at the rows-per-batch value or the byte limit
    bool backlog = false;        // catch-up: the last batch was full, the next goes without waiting for the period
    std::vector<InFlightBatch> in_flight;  // published, oldest first; each ends at a higher DBID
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
