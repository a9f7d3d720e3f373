#pragma once
// The current-state database "/tmp/gps_values.db": one VEHICLEDATA row,
// DBID 1, rewritten at every completed NMEA cycle and read by the BLE scanner.
// Opened by the main thread, then used and closed by nmea_reader alone.

namespace gps {

// Opens (creating) the file in WAL mode, creates the table and the initial
// row unless a row from an earlier run is there. 0, or 1 after its lines; the
// handle may then still be open and is closed by close_current_db.
int open_current_db();

// Writes the present state into row 1 with the local time. 0, or 1 (not
// reported: the next cycle tries again, and nothing is open before start-up).
int write_current_row();

// Closes the handle if open; a failed close prints its two lines.
void close_current_db();

} // namespace gps
