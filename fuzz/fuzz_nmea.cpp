// Arbitrary bytes as one serial read of the GPS receiver: the split into
// sentences, the identifier/checksum test, the three parsers and the daemon's
// sentence cycle; and the whole input as one sentence, longer than any read.
#include "nmea.h"
#include "nmea_reader.h"
#include "vehicle_state.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

void check_sentence(const char *sentence)
{
    nmea_match_id(sentence, "$GPGGA");
    GgaFix fix;
    if (nmea_parse_gga(sentence, fix) == 0) {
        // A parsed position always fits the row's position text.
        if (!(std::fabs(fix.latitude) <= 90.0f) || !(std::fabs(fix.longitude) <= 180.0f))
            __builtin_trap();
        char text[gps::kGpsTextCapacity];
        if (std::snprintf(text, sizeof text, "%f,%f", static_cast<double>(fix.latitude),
                          static_cast<double>(fix.longitude)) >= static_cast<int>(sizeof text))
            __builtin_trap();
        gps::truncate_to_int(fix.altitude);
    }
    VtgTrack track;
    if (nmea_parse_vtg(sentence, track) == 0)
        gps::truncate_to_int(track.speed);
    GsaStatus status;
    nmea_parse_gsa(sentence, status);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    NmeaScan scan;
    nmea_scan_start(scan, text.c_str());
    char sentence[kNmeaSentenceCapacity];
    while (nmea_scan_next(scan, sentence) == 0)
        check_sentence(sentence);
    check_sentence(text.c_str());
    gps::SentenceCycle cycle;
    gps::scan_batch(text.c_str(), cycle);
    gps::RowValues row;
    gps::vehicle_state_row_values(row, true);
    return 0;
}
