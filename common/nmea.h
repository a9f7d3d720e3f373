#pragma once
// NMEA 0183 sentences from the GPS receiver: identifier and checksum test,
// the GGA, VTG and GSA parsers, and the split of one serial read into
// sentences. Every function keeps its working state in locals (reentrant) and
// writes only the caller's record; nothing here prints.
//
// A sentence is the text from its '$' up to, not including, the line end.
// Fields count the comma-separated fields after the identifier (field 1 of a
// GGA is the UTC time). A field ends at a comma, at the '*' of the checksum or
// at the end of the text; a field that a parser needs must be followed by a
// comma (in every sentence it reads, another field follows), so a sentence cut
// short inside or before a needed field is not parsed and leaves the record as
// it was.
#include <cstddef>
#include <cstdint>

// Room for one sentence and its terminator. Longer sentences (NMEA allows 82
// characters) are noise and are skipped by the batch split, not cut: a cut
// would drop the checksum that tells noise from data.
constexpr size_t kNmeaSentenceCapacity = 100;

// Fix data of a GGA sentence.
struct GgaFix {
    uint32_t time = 0;              // UTC hhmmss, fraction of a second dropped
    int hours = 0;                  // time / 10000
    int minutes = 0;                // (time mod 10000) / 100
    int seconds = 0;                // time mod 100
    float latitude = 0;             // decimal degrees, negative south of the equator
    char latitude_hemisphere = 0;   // 'N' or 'S' as received
    float longitude = 0;            // decimal degrees, negative west of Greenwich
    char longitude_hemisphere = 0;  // 'E' or 'W' as received
    int fix_quality = 0;            // 0 no fix; any other digit a fix
    int satellites = 0;             // satellites in use
    float altitude = 0;             // metres above mean sea level
};

// Track and ground speed of a VTG sentence.
struct VtgTrack {
    float speed = 0;   // km/h (field 7; the knots of field 5 are not used)
    float course = 0;  // degrees true
};

// Fix type of a GSA sentence.
struct GsaStatus {
    char selection_mode = 0;  // 'A' automatic, 'M' manual
    int fix_type = 0;         // 1 no fix, 2 2D, 3 3D
};

// XOR of the characters of `body` (`length` bytes), as the checksum covers
// them: everything between the '$' and the '*'.
uint8_t nmea_checksum(const char *body, size_t length);

// 0 when the sentence carries no checksum or a checksum that matches its
// content; 1 when it carries a wrong one, or a '*' not followed by two
// hexadecimal digits (the delimiter is there, the checksum is damaged).
int nmea_checksum_ok(const char *sentence);

// 0 when the text before the sentence's first comma equals `id` exactly
// ("$GPGGA"; case-sensitive, same length) and nmea_checksum_ok holds; 1 for
// another identifier, a sentence without a comma, or a wrong checksum.
int nmea_match_id(const char *sentence, const char *id);

// Parses a GGA sentence into `fix`. 0 with every field stored and the
// hemispheres applied. 1 when the fix quality is 0 (only fix_quality is
// changed, to 0), or when the sentence is cut short, a field is too long, or
// the position lies beyond 90 degrees of latitude or 180 of longitude (then
// nothing is changed).
int nmea_parse_gga(const char *sentence, GgaFix &fix);

// Parses a VTG sentence into `track`. 0, or 1 (nothing changed) when the
// sentence ends before field 7 is complete. Empty fields give 0.
int nmea_parse_vtg(const char *sentence, VtgTrack &track);

// Parses a GSA sentence into `status`. 0, or 1 (nothing changed) when the
// sentence ends before field 2 is complete.
int nmea_parse_gsa(const char *sentence, GsaStatus &status);

// The sentences of one serial read. The text counts up to its first NUL byte;
// a sentence starts at any '$' before the text's last character and runs to
// the next CR, LF, '$' or the end of the text.
struct NmeaScan {
    const char *text = nullptr;
    size_t length = 0;  // up to the first NUL
    size_t pos = 0;     // where the search for the next '$' resumes
};

void nmea_scan_start(NmeaScan &scan, const char *batch);

// Copies the next sentence into `sentence` (terminated) and returns 0; 1 when
// the text holds no further sentence. A sentence that does not fit the buffer
// is passed over, and the search resumes at its end either way (a '$' there
// starts the next sentence).
int nmea_scan_next(NmeaScan &scan, char (&sentence)[kNmeaSentenceCapacity]);
