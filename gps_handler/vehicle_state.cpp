#include "vehicle_state.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace gps {

namespace {

struct VehicleState {
    GgaFix fix;
    VtgTrack track;
    GsaStatus status;
    uint8_t door = 0;
    char gps_text[kGpsTextCapacity] = {0};
    char cog_text[kCogTextCapacity] = {0};
};

std::mutex state_lock;
VehicleState state;

void format_texts()
{
    std::snprintf(state.gps_text, sizeof state.gps_text, "%f,%f", static_cast<double>(state.fix.latitude),
                  static_cast<double>(state.fix.longitude));
    std::snprintf(state.cog_text, sizeof state.cog_text, "%.2f", static_cast<double>(state.track.course));
}

} // namespace

int truncate_to_int(float value)
{
    if (value != value)
        return 0;
    if (value >= 2147483648.0f)
        return INT_MAX;
    if (value <= -2147483648.0f)
        return INT_MIN;
    return static_cast<int>(value);
}

void vehicle_state_reset()
{
    std::lock_guard<std::mutex> hold(state_lock);
    GgaFix &fix = state.fix;
    fix.latitude = fix.longitude = fix.altitude = 0.0f;
    fix.fix_quality = fix.satellites = 0;
    fix.hours = fix.minutes = fix.seconds = 0;
    fix.time = 0;
    state.track.speed = state.track.course = 0.0f;
    state.status.fix_type = 0;
    format_texts();
}

void vehicle_state_set_door(uint8_t door)
{
    std::lock_guard<std::mutex> hold(state_lock);
    state.door = door;
}

int vehicle_state_parse_gga(const char *sentence)
{
    std::lock_guard<std::mutex> hold(state_lock);
    return nmea_parse_gga(sentence, state.fix);
}

int vehicle_state_parse_vtg(const char *sentence)
{
    std::lock_guard<std::mutex> hold(state_lock);
    return nmea_parse_vtg(sentence, state.track);
}

int vehicle_state_parse_gsa(const char *sentence)
{
    std::lock_guard<std::mutex> hold(state_lock);
    return nmea_parse_gsa(sentence, state.status);
}

void vehicle_state_row_values(RowValues &out, bool refresh_texts)
{
    std::lock_guard<std::mutex> hold(state_lock);
    if (refresh_texts)
        format_texts();
    out.altitude = truncate_to_int(state.fix.altitude);
    out.speed = truncate_to_int(state.track.speed);
    std::memcpy(out.gps, state.gps_text, sizeof out.gps);
    out.glock = state.status.fix_type;
    std::memcpy(out.cog, state.cog_text, sizeof out.cog);
    out.door = state.door;
}

} // namespace gps
