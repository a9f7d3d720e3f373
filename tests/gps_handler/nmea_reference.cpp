#include "nmea_reference.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace ref {

namespace {

// The text between '$' and '*' (or the end), split at every comma.
std::vector<std::string> fields_of(const std::string &sentence)
{
    std::string body = sentence.substr(1);
    const size_t star = body.find('*');
    if (star != std::string::npos)
        body.erase(star);
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t comma = body.find(',', start);
        fields.push_back(body.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return fields;
        start = comma + 1;
    }
}

bool well_placed(const std::string &sentence)
{
    const size_t star = sentence.find('*');
    return sentence.size() >= 7 && sentence[0] == '$' && sentence[6] == ',' && (star == std::string::npos || star >= 7);
}

const char kDigits[] = "0123456789";

// Sign, digits, point, digits: the longest such prefix, with a digit in it.
float number(const std::string &text)
{
    const size_t sign = text.find_first_of("+-") == 0 ? 1 : 0;
    size_t end = std::min(text.find_first_not_of(kDigits, sign), text.size());
    size_t digits = end - sign;
    if (end < text.size() && text[end] == '.') {
        const size_t fraction_end = std::min(text.find_first_not_of(kDigits, end + 1), text.size());
        digits += fraction_end - end - 1;
        end = fraction_end;
    }
    return digits == 0 ? 0.0f : std::stof(text.substr(0, end));
}

long long integer(const std::string &text)
{
    const size_t sign = text.find_first_of("+-") == 0 ? 1 : 0;
    const size_t end = std::min(text.find_first_not_of(kDigits, sign), text.size());
    long long v = 0;
    for (size_t i = sign; i < end; ++i)
        v = std::min<long long>(v * 10 + (text[i] - '0'), INT_MAX);
    return sign == 1 && text[0] == '-' ? -v : v;
}

float degrees(const std::string &text)
{
    const float x = number(text);
    const float whole = std::trunc(x / 100.0f);
    return whole + (x - whole * 100.0f) / 60.0f;
}

// Fields a parser reads are at most 31 characters long.
bool short_enough(const std::vector<std::string> &fields, std::initializer_list<size_t> used)
{
    for (size_t i : used) {
        if (fields[i].size() > 31)
            return false;
    }
    return true;
}

int truncated(float v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483648.0f)
        return INT_MAX;
    if (v <= -2147483648.0f)
        return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

bool checksum_ok(const std::string &sentence)
{
    const size_t star = sentence.find('*');
    if (star == std::string::npos)
        return true;
    if (star + 2 >= sentence.size() || !std::isxdigit(static_cast<unsigned char>(sentence[star + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(sentence[star + 2])) || sentence[0] != '$')
        return false;
    unsigned sum = 0;
    for (size_t i = 1; i < star; ++i)
        sum ^= static_cast<unsigned char>(sentence[i]);
    return sum == std::stoul(sentence.substr(star + 1, 2), nullptr, 16);
}

std::string identifier(const std::string &sentence)
{
    const size_t comma = sentence.find(',');
    return comma == std::string::npos ? std::string() : sentence.substr(0, comma);
}

Parse gga(const std::string &sentence, Gga &out)
{
    if (!well_placed(sentence))
        return Parse::kBroken;
    const auto f = fields_of(sentence);
    // f[0] is the identifier; the quality is the first character of f[6].
    if (f.size() < 7)
        return Parse::kBroken;
    const int quality = !f[6].empty() && std::isdigit(static_cast<unsigned char>(f[6][0])) ? f[6][0] - '0' : 0;
    if (quality == 0)
        return Parse::kNoFix;
    // The altitude (f[9]) must be followed by a further field.
    if (f.size() < 11 || !short_enough(f, {1, 2, 3, 4, 5, 7, 9}))
        return Parse::kBroken;
    Gga g;
    g.latitude = degrees(f[2]) * (f[3].rfind("S", 0) == 0 ? -1.0f : 1.0f);
    g.longitude = degrees(f[4]) * (f[5].rfind("W", 0) == 0 ? -1.0f : 1.0f);
    if (std::fabs(g.latitude) > 90.0f || std::fabs(g.longitude) > 180.0f)
        return Parse::kBroken;
    g.quality = quality;
    g.satellites = static_cast<int>(integer(f[7]));
    g.altitude = number(f[9]);
    const long long t = f[1].empty() || f[1][0] == '-' || f[1][0] == '+' ? 0 : integer(f[1]);
    g.time = static_cast<unsigned>(t);
    out = g;
    return Parse::kParsed;
}

Parse vtg(const std::string &sentence, float &course, float &speed)
{
    if (!well_placed(sentence))
        return Parse::kBroken;
    const auto f = fields_of(sentence);
    if (f.size() < 9 || !short_enough(f, {1, 7}))
        return Parse::kBroken;
    course = number(f[1]);
    speed = number(f[7]);
    return Parse::kParsed;
}

Parse gsa(const std::string &sentence, char &mode, int &fix_type)
{
    if (!well_placed(sentence))
        return Parse::kBroken;
    const auto f = fields_of(sentence);
    if (f.size() < 4 || !short_enough(f, {1, 2}))
        return Parse::kBroken;
    mode = f[1].empty() ? '\0' : f[1][0];
    fix_type = static_cast<int>(integer(f[2]));
    return Parse::kParsed;
}

std::string gps_text(float latitude, float longitude)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f,%f", static_cast<double>(latitude), static_cast<double>(longitude));
    return text;
}

std::string cog_text(float course)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(course));
    return text;
}

namespace {

void advance(Cycle &c, const std::string &sentence)
{
    const bool usable = checksum_ok(sentence);
    const std::string id = identifier(sentence);
    switch (c.step) {
    case 0:
        if (usable && id == "$GPGGA" && gga(sentence, c.fix) == Parse::kParsed)
            c.step = 1;
        break;
    case 1:
        if (usable && id == "$GPVTG" && vtg(sentence, c.course, c.speed) == Parse::kParsed)
            c.step = 2;
        break;
    case 2: {
        char mode;
        if (usable && id == "$GNGSA" && gsa(sentence, mode, c.fix_type) == Parse::kParsed)
            c.step = 3;
        break;
    }
    default: {
        Row row;
        row.altitude = truncated(c.fix.altitude);
        row.speed = truncated(c.speed);
        row.gps = gps_text(c.fix.latitude, c.fix.longitude);
        row.glock = c.fix_type;
        row.cog = cog_text(c.course);
        c.rows.push_back(row);
        c.step = 0;
        break;
    }
    }
}

} // namespace

void feed_batch(Cycle &cycle, const std::string &batch)
{
    if (batch.empty() || (batch.back() != '\n' && batch.back() != '\r'))
        return;
    const std::string text = batch.substr(0, batch.find('\0'));
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '$')
            continue;
        const size_t end = std::min(text.find_first_of("\r\n$", i + 1), text.size());
        if (end - i < 100)
            advance(cycle, text.substr(i, end - i));
        i = end - 1;
    }
}

std::vector<std::string> log_lines(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> lines;
    std::string line;
    std::istringstream text(all.str());
    while (std::getline(text, line)) {
        if (!text.eof())
            line += '\n';
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    }
    return lines;
}

} // namespace ref
