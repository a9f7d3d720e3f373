#pragma once
// The vehicle's present state: written by nmea_reader only, read by
// history_logger, every access under one lock so that a reader never sees
// half of an update.
#include "nmea.h"

#include <cstddef>
#include <cstdint>

namespace gps {

// "%f,%f" of a signed position: the longest is "-90.000000,-180.000000".
constexpr size_t kGpsTextCapacity = 23;
// "%.2f" of the course, 11 characters and the terminator.
constexpr size_t kCogTextCapacity = 12;

// What a VEHICLEDATA row takes from the state besides its time.
struct RowValues {
    int altitude = 0;                  // metres, truncated toward zero
    int speed = 0;                     // km/h, truncated toward zero
    char gps[kGpsTextCapacity] = {0};  // "lat,lon"
    int glock = 0;                     // GSA fix type
    char cog[kCogTextCapacity] = {0};  // course, two decimals
    int door = 0;                      // combined gate inputs
};

// Zeroes the position, altitude, time, speed, course and fix type and formats
// the texts from them. Called when the reader starts.
void vehicle_state_reset();

// Replaces the door value in one store.
void vehicle_state_set_door(uint8_t door);

// The parsers of nmea.h applied to the shared records, under the lock.
int vehicle_state_parse_gga(const char *sentence);
int vehicle_state_parse_vtg(const char *sentence);
int vehicle_state_parse_gsa(const char *sentence);

// Copies the six row values. With `refresh_texts` the position and course
// texts are formatted afresh from the records first (the current-row write);
// without, they are as the last current-row write left them (history rows).
void vehicle_state_row_values(RowValues &out, bool refresh_texts);

// Truncates toward zero, saturating at the ends of int (NaN gives 0): a
// receiver's altitude or speed may be any decimal number.
int truncate_to_int(float value);

} // namespace gps
