#include "nmea.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Receivers send fields of a dozen characters at most; a longer field is
// damage and ends the parse rather than being cut into another number.
constexpr size_t kFieldCapacity = 32;

// The fields of one sentence, from index 7 (after "$ccsss,") up to the '*'
// of the checksum or the end of the text.
struct Fields {
    const char *text;
    size_t pos;
    size_t end;
};

bool fields_start(const char *sentence, Fields &fields)
{
    if (sentence == nullptr || std::strlen(sentence) < 7 || sentence[6] != ',')
        return false;
    fields.text = sentence;
    fields.pos = 7;
    fields.end = std::strcspn(sentence, "*");
    return fields.end >= 7;
}

// The next field must be closed by a comma before the end: a sentence cut
// inside it would otherwise hand over a shortened number.
bool next_field(Fields &fields, const char *&begin, size_t &length)
{
    if (fields.pos > fields.end)
        return false;
    const void *comma = std::memchr(fields.text + fields.pos, ',', fields.end - fields.pos);
    if (comma == nullptr)
        return false;
    begin = fields.text + fields.pos;
    length = static_cast<size_t>(static_cast<const char *>(comma) - begin);
    fields.pos += length + 1;
    return true;
}

bool skip_field(Fields &fields)
{
    const char *begin;
    size_t length;
    return next_field(fields, begin, length);
}

bool read_field(Fields &fields, char (&out)[kFieldCapacity])
{
    const char *begin;
    size_t length;
    if (!next_field(fields, begin, length) || length >= kFieldCapacity)
        return false;
    std::memcpy(out, begin, length);
    out[length] = '\0';
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Longest decimal integer prefix ("08" is eight, not octal), saturated; a
// text that does not begin with a number gives 0.
int to_int(const char *text)
{
    size_t i = 0;
    const bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+')
        i = 1;
    long long value = 0;
    for (; is_digit(text[i]); ++i) {
        if (value <= INT_MAX)
            value = value * 10 + (text[i] - '0');
    }
    if (value > INT_MAX)
        value = INT_MAX;
    return static_cast<int>(negative ? -value : value);
}

uint32_t to_unsigned(const char *text)
{
    uint64_t value = 0;
    for (size_t i = 0; is_digit(text[i]); ++i) {
        if (value <= UINT32_MAX)
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return value > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(value);
}

// Longest plain decimal prefix: sign, digits, point, digits. Exponents, hex,
// "inf" and "nan", which strtof would also take, are not numbers a receiver
// sends, so they end the prefix.
float to_float(const char *text)
{
    size_t i = 0;
    if (text[0] == '-' || text[0] == '+')
        i = 1;
    size_t digits = 0;
    for (; is_digit(text[i]); ++i)
        ++digits;
    if (text[i] == '.') {
        ++i;
        for (; is_digit(text[i]); ++i)
            ++digits;
    }
    if (digits == 0)
        return 0.0f;
    char prefix[kFieldCapacity];
    std::memcpy(prefix, text, i);
    prefix[i] = '\0';
    return std::strtof(prefix, nullptr);
}

// ddmm.mmmm / dddmm.mmmm to decimal degrees, in single precision throughout.
float to_degrees(const char *text)
{
    const float x = to_float(text);
    const float degrees = std::trunc(x / 100.0f);
    const float minutes = x - degrees * 100.0f;
    return degrees + minutes / 60.0f;
}

int hex_value(char c)
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

uint8_t nmea_checksum(const char *body, size_t length)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum ^ static_cast<uint8_t>(body[i]));
    return sum;
}

int nmea_checksum_ok(const char *sentence)
{
    const char *star = std::strchr(sentence, '*');
    if (star == nullptr)
        return 0;
    if (sentence[0] != '$' || star == sentence)
        return 1;
    const int high = hex_value(star[1]);
    const int low = high < 0 ? -1 : hex_value(star[2]);
    if (high < 0 || low < 0)
        return 1;
    const size_t covered = static_cast<size_t>(star - sentence) - 1;
    return nmea_checksum(sentence + 1, covered) == static_cast<uint8_t>(high * 16 + low) ? 0 : 1;
}

int nmea_match_id(const char *sentence, const char *id)
{
    const char *comma = std::strchr(sentence, ',');
    if (comma == nullptr)
        return 1;
    const size_t length = static_cast<size_t>(comma - sentence);
    if (std::strlen(id) != length || std::memcmp(sentence, id, length) != 0)
        return 1;
    return nmea_checksum_ok(sentence);
}

int nmea_parse_gga(const char *sentence, GgaFix &fix)
{
    Fields fields;
    if (!fields_start(sentence, fields))
        return 1;
    Fields quality_walk = fields;
    for (int i = 0; i < 5; ++i) {
        if (!skip_field(quality_walk))
            return 1;
    }
    // Only the field's first character counts: "12" is quality 1.
    const char quality = quality_walk.pos < quality_walk.end ? sentence[quality_walk.pos] : '\0';
    if (!is_digit(quality) || quality == '0') {
        fix.fix_quality = 0;
        return 1;
    }

    char time[kFieldCapacity], lat[kFieldCapacity], lat_hemi[kFieldCapacity], lon[kFieldCapacity],
        lon_hemi[kFieldCapacity], sats[kFieldCapacity], alt[kFieldCapacity];
    if (!read_field(fields, time) || !read_field(fields, lat) || !read_field(fields, lat_hemi) ||
        !read_field(fields, lon) || !read_field(fields, lon_hemi) || !skip_field(fields) ||
        !read_field(fields, sats) || !skip_field(fields) || !read_field(fields, alt))
        return 1;

    float latitude = to_degrees(lat);
    float longitude = to_degrees(lon);
    if (lat_hemi[0] == 'S')
        latitude = -latitude;
    if (lon_hemi[0] == 'W')
        longitude = -longitude;
    // Beyond the poles or the date line there is no place to store: the
    // position text is sized for "-90.000000,-180.000000".
    if (!(std::fabs(latitude) <= 90.0f) || !(std::fabs(longitude) <= 180.0f))
        return 1;

    fix.time = to_unsigned(time);
    fix.hours = static_cast<int>(fix.time / 10000u);
    fix.minutes = static_cast<int>((fix.time % 10000u) / 100u);
    fix.seconds = static_cast<int>(fix.time % 100u);
    fix.latitude = latitude;
    fix.latitude_hemisphere = lat_hemi[0];
    fix.longitude = longitude;
    fix.longitude_hemisphere = lon_hemi[0];
    fix.fix_quality = quality - '0';
    fix.satellites = to_int(sats);
    fix.altitude = to_float(alt);
    return 0;
}

int nmea_parse_vtg(const char *sentence, VtgTrack &track)
{
    Fields fields;
    char course[kFieldCapacity], speed[kFieldCapacity];
    if (!fields_start(sentence, fields) || !read_field(fields, course))
        return 1;
    for (int i = 2; i <= 6; ++i) {
        if (!skip_field(fields))
            return 1;
    }
    if (!read_field(fields, speed))
        return 1;
    track.course = to_float(course);
    track.speed = to_float(speed);
    return 0;
}

int nmea_parse_gsa(const char *sentence, GsaStatus &status)
{
    Fields fields;
    char mode[kFieldCapacity], fix_type[kFieldCapacity];
    if (!fields_start(sentence, fields) || !read_field(fields, mode) || !read_field(fields, fix_type))
        return 1;
    status.selection_mode = mode[0];
    status.fix_type = to_int(fix_type);
    return 0;
}

void nmea_scan_start(NmeaScan &scan, const char *batch)
{
    scan.text = batch;
    scan.length = batch != nullptr ? std::strlen(batch) : 0;
    scan.pos = 0;
}

int nmea_scan_next(NmeaScan &scan, char (&sentence)[kNmeaSentenceCapacity])
{
    // The last character of a read is its line end; a '$' there starts nothing.
    while (scan.length > 0 && scan.pos < scan.length - 1) {
        const void *found = std::memchr(scan.text + scan.pos, '$', scan.length - 1 - scan.pos);
        if (found == nullptr)
            break;
        const size_t start = static_cast<size_t>(static_cast<const char *>(found) - scan.text);
        // A receiver that loses its CR LF runs the next sentence in after the
        // checksum; that '$' still starts a sentence of its own, and the text
        // before it stands or falls by its own checksum.
        size_t end = start + 1;
        while (end < scan.length && scan.text[end] != '\r' && scan.text[end] != '\n' && scan.text[end] != '$')
            ++end;
        scan.pos = end;
        const size_t length = end - start;
        if (length >= kNmeaSentenceCapacity)
            continue;
        std::memcpy(sentence, scan.text + start, length);
        sentence[length] = '\0';
        return 0;
    }
    scan.pos = scan.length;
    return 1;
}
