// The NMEA parsers, the identifier/checksum test and the split of a serial
// read into sentences; real receiver logs checked against an independent
// decoder and against the reference decodes recorded beside them.
#include "nmea.h"
#include "nmea_reference.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// "$<body>*<checksum>" with a correct checksum.
std::string framed(const std::string &body)
{
    unsigned sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X", sum);
    return "$" + body + tail;
}

std::string position_text(float lat, float lon)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f,%f", static_cast<double>(lat), static_cast<double>(lon));
    return text;
}

// A record holding values no sentence below produces, to see what a parse touched.
GgaFix sentinel_fix()
{
    GgaFix fix;
    fix.time = 999999;
    fix.hours = fix.minutes = fix.seconds = 77;
    fix.latitude = 1.5f;
    fix.latitude_hemisphere = 'x';
    fix.longitude = 2.5f;
    fix.longitude_hemisphere = 'y';
    fix.fix_quality = 7;
    fix.satellites = 77;
    fix.altitude = 3.5f;
    return fix;
}

enum class Touched { kAll, kQualityOnly, kNothing };

struct GgaCase {
    const char *name;
    std::string sentence;
    int result;
    Touched touched;
    std::string position = {};  // "%f,%f" of latitude and longitude when kAll
    char lat_hemi = 0, lon_hemi = 0;
    int quality = 0, satellites = 0;
    float altitude = 0;
    uint32_t time = 0;
};

TEST(NmeaGga, FieldsHemispheresAndBrokenSentences)
{
    const GgaCase cases[] = {
        {"example", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", 0, Touched::kAll,
         "48.117302,11.516666", 'N', 'E', 1, 8, 545.4f, 123519},
        {"south", framed("GPGGA,123519,3351.000,S,15112.000,E,1,08,0.9,545.4,M,46.9,M,,"), 0, Touched::kAll,
         "-33.849998,151.199997", 'S', 'E', 1, 8, 545.4f, 123519},
        {"west", framed("GPGGA,123519,4041.3548,N,07402.6701,W,2,11,0.9,10.0,M,46.9,M,,"), 0, Touched::kAll,
         "40.689247,-74.044502", 'N', 'W', 2, 11, 10.0f, 123519},
        {"south west", framed("GPGGA,000001,2231.000,S,04312.000,W,1,05,1.1,-3.7,M,,M,,"), 0, Touched::kAll,
         position_text(-(22.0f + 31.0f / 60.0f), -(43.0f + 12.0f / 60.0f)), 'S', 'W', 1, 5, -3.7f, 1},
        {"fraction of a second and quality 12", framed("GPGGA,123519.00,0000.000,N,17959.999,E,12,08,0.9,1,M,,M,,"),
         // 179 + 59.999 / 60 in single precision, as the conversion is done.
         0, Touched::kAll, "0.000000,179.999969", 'N', 'E', 1, 8, 1.0f, 123519},
        {"no fix", framed("GPGGA,123519,4807.038,N,01131.000,E,0,08,0.9,545.4,M,46.9,M,,"), 1, Touched::kQualityOnly},
        {"no fix, empty fields", framed("GPGGA,,,,,,0,,,,,,,,"), 1, Touched::kQualityOnly},
        {"empty quality", framed("GPGGA,123519,4807.038,N,01131.000,E,,08,0.9,545.4,M,46.9,M,,"), 1,
         Touched::kQualityOnly},
        {"empty altitude and satellites", framed("GPGGA,123519,4807.038,N,01131.000,E,1,,0.9,,M,46.9,M,,"), 0,
         Touched::kAll, "48.117302,11.516666", 'N', 'E', 1, 0, 0.0f, 123519},
        {"no checksum", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", 0, Touched::kAll,
         "48.117302,11.516666", 'N', 'E', 1, 8, 545.4f, 123519},
        {"not decimal numbers", framed("GPGGA,123519,4807.038,N,01131.000,E,1,0x10,0.9,5e2,M,,M,,"), 0, Touched::kAll,
         "48.117302,11.516666", 'N', 'E', 1, 0, 5.0f, 123519},
        {"cut inside the altitude", "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545", 1, Touched::kNothing},
        {"altitude runs into the checksum", framed("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4"), 1,
         Touched::kNothing},
        {"cut before the quality", "$GPGGA,123519,4807.038,N", 1, Touched::kNothing},
        {"identifier only", "$GPGGA", 1, Touched::kNothing},
        {"empty text", "", 1, Touched::kNothing},
        {"field longer than any receiver sends",
         framed("GPGGA,123519,4807.0380000000000000000000000000000000,N,01131.000,E,1,08,0.9,545.4,M,,M,,"), 1,
         Touched::kNothing},
        {"latitude beyond the pole", framed("GPGGA,123519,9130.000,N,01131.000,E,1,08,0.9,545.4,M,,M,,"), 1,
         Touched::kNothing},
        {"longitude beyond the date line", framed("GPGGA,123519,4807.038,N,18100.000,W,1,08,0.9,545.4,M,,M,,"), 1,
         Touched::kNothing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GgaFix fix = sentinel_fix();
        EXPECT_EQ(nmea_parse_gga(c.sentence.c_str(), fix), c.result);
        const GgaFix before = sentinel_fix();
        switch (c.touched) {
        case Touched::kAll:
            EXPECT_EQ(position_text(fix.latitude, fix.longitude), c.position);
            EXPECT_EQ(fix.latitude_hemisphere, c.lat_hemi);
            EXPECT_EQ(fix.longitude_hemisphere, c.lon_hemi);
            EXPECT_EQ(fix.fix_quality, c.quality);
            EXPECT_EQ(fix.satellites, c.satellites);
            EXPECT_FLOAT_EQ(fix.altitude, c.altitude);
            EXPECT_EQ(fix.time, c.time);
            EXPECT_EQ(fix.hours, static_cast<int>(c.time / 10000));
            EXPECT_EQ(fix.minutes, static_cast<int>(c.time % 10000 / 100));
            EXPECT_EQ(fix.seconds, static_cast<int>(c.time % 100));
            break;
        case Touched::kQualityOnly:
        case Touched::kNothing:
            EXPECT_EQ(fix.fix_quality, c.touched == Touched::kQualityOnly ? 0 : before.fix_quality);
            EXPECT_EQ(fix.latitude, before.latitude);
            EXPECT_EQ(fix.longitude, before.longitude);
            EXPECT_EQ(fix.latitude_hemisphere, before.latitude_hemisphere);
            EXPECT_EQ(fix.satellites, before.satellites);
            EXPECT_EQ(fix.altitude, before.altitude);
            EXPECT_EQ(fix.time, before.time);
            EXPECT_EQ(fix.hours, before.hours);
            break;
        }
    }
}

TEST(NmeaGga, PositionTextFitsForEveryCorner)
{
    // The row's position text is sized for the longest signed pair.
    GgaFix fix;
    ASSERT_EQ(nmea_parse_gga(framed("GPGGA,1,9000.000,S,18000.000,W,1,08,0.9,1,M,,M,,").c_str(), fix), 0);
    EXPECT_EQ(position_text(fix.latitude, fix.longitude), "-90.000000,-180.000000");
}

TEST(NmeaVtg, CourseAndSpeedInKmh)
{
    struct Case {
        const char *name;
        std::string sentence;
        int result;
        float course, speed;  // expected, or unchanged (-1) when result is 1
    } cases[] = {
        {"example", "$GPVTG,054.7,T,034.4,M,005.5,N,010.2,K*48", 0, 54.7f, 10.2f},
        {"mode indicator", framed("GPVTG,054.7,T,,M,005.5,N,010.2,K,A"), 0, 54.7f, 10.2f},
        {"receiver without fix", framed("GPVTG,,T,,M,,N,,K,N"), 0, 0.0f, 0.0f},
        {"cut before the speed", "$GPVTG,054.7,T,034.4,M,005.5,N", 1, -1, -1},
        {"speed runs into the checksum", framed("GPVTG,054.7,T,034.4,M,005.5,N,010.2"), 1, -1, -1},
        {"speed at the end of the text", "$GPVTG,054.7,T,034.4,M,005.5,N,010.2", 1, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VtgTrack track;
        track.course = track.speed = -1;
        EXPECT_EQ(nmea_parse_vtg(c.sentence.c_str(), track), c.result);
        EXPECT_FLOAT_EQ(track.course, c.course);
        EXPECT_FLOAT_EQ(track.speed, c.speed);
    }
}

TEST(NmeaGsa, ModeAndFixType)
{
    struct Case {
        const char *name;
        std::string sentence;
        int result;
        char mode;
        int fix_type;
    } cases[] = {
        {"3D fix", framed("GNGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1"), 0, 'A', 3},
        {"system id field", framed("GNGSA,M,2,04,05,,,,,,,,,,,2.5,1.3,2.1,1"), 0, 'M', 2},
        {"no fix", framed("GNGSA,A,1,,,,,,,,,,,,,,,"), 0, 'A', 1},
        {"empty fields", framed("GNGSA,,,,"), 0, '\0', 0},
        {"cut after the fix type", "$GNGSA,A,3", 1, '?', -1},
        {"fix type runs into the checksum", framed("GNGSA,A,3"), 1, '?', -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        GsaStatus status;
        status.selection_mode = '?';
        status.fix_type = -1;
        EXPECT_EQ(nmea_parse_gsa(c.sentence.c_str(), status), c.result);
        EXPECT_EQ(status.selection_mode, c.mode);
        EXPECT_EQ(status.fix_type, c.fix_type);
    }
}

TEST(NmeaMatchId, IdentifierAndChecksum)
{
    const std::string gga = framed("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
    std::string spoiled = gga;
    spoiled[10] = '9';  // content changed, checksum kept
    std::string lower = gga;
    for (size_t i = lower.find('*'); i < lower.size(); ++i)
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
    struct Case {
        const char *name;
        std::string sentence;
        const char *id;
        int result;
    } cases[] = {
        {"same identifier", gga, "$GPGGA", 0},
        {"other talker", framed("GNGGA,1,2,N,3,E,1,08,0.9,1,M,,M,,"), "$GPGGA", 1},
        {"identifier is a prefix of the sentence's", gga, "$GPGG", 1},
        {"sentence's identifier is a prefix", "$GPGG,1,2", "$GPGGA", 1},
        {"no comma", "$GPGGA", "$GPGGA", 1},
        {"case matters", gga, "$gpgga", 1},
        {"no checksum", "$GPGGA,123519,4807.038,N", "$GPGGA", 0},
        {"lowercase hex checksum", lower, "$GPGGA", 0},
        {"wrong checksum", spoiled, "$GPGGA", 1},
        {"one hex digit", "$GPGGA,123519*4", "$GPGGA", 1},
        {"not hex", "$GPGGA,123519*ZZ", "$GPGGA", 1},
        {"bare delimiter", "$GPGGA,123519*", "$GPGGA", 1},
        {"next sentence run in after the checksum", framed("GPGSA,A,1,,,,,,,,,,,,,,,") + "$GPRMC,2359", "$GPGSA", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nmea_match_id(c.sentence.c_str(), c.id), c.result);
    }
}

std::vector<std::string> split(const std::string &batch)
{
    NmeaScan scan;
    nmea_scan_start(scan, batch.c_str());
    std::vector<std::string> out;
    char sentence[kNmeaSentenceCapacity];
    while (nmea_scan_next(scan, sentence) == 0)
        out.push_back(sentence);
    return out;
}

TEST(NmeaScan, SentencesOfOneRead)
{
    using List = std::vector<std::string>;
    const std::string s99 = "$" + std::string(98, 'a');
    const std::string s100 = "$" + std::string(99, 'b');
    struct Case {
        const char *name;
        std::string batch;
        List sentences;
    } cases[] = {
        {"CR LF", "$A,1\r\n$B,2\r\n", {"$A,1", "$B,2"}},
        {"LF only and doubled CR", "$A,1\n$B,2\r\r\n", {"$A,1", "$B,2"}},
        {"leading noise", "x\x7f$A,1\r\n", {"$A,1"}},
        {"NUL ends the text", std::string("$A,1\r\n\0$B,2\r\n", 13), {"$A,1"}},
        {"NUL first", std::string("\0$A,1\r\n", 7), {}},
        {"dollar as the last character", "$A,1\r\n$", {"$A,1"}},
        {"no line end", "$A,1", {"$A,1"}},
        {"run together after a checksum", "$A,1*1E$B,2\r\n", {"$A,1*1E", "$B,2"}},
        {"run together without a checksum", "$A,1$B,2$C,3\r\n", {"$A,1", "$B,2", "$C,3"}},
        {"doubled dollar", "$$A,1\r\n", {"$", "$A,1"}},
        {"run together before the last character", "$A,1$\r\n", {"$A,1", "$"}},
        {"99 characters fit", s99 + "\r\n$C,3\r\n", {s99, "$C,3"}},
        {"100 characters are passed over", s100 + "\r\n$C,3\r\n", {"$C,3"}},
        {"a dollar ends a long sentence and starts the next", s100 + "$D,4\r\n$C,3\r\n", {"$D,4", "$C,3"}},
        {"a long sentence run in after a short one", "$D,4" + s100 + "\r\n", {"$D,4"}},
        {"empty", "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(c.batch), c.sentences);
    }
}

// Every "lat"/"lon" pair of a recorded reference decode.
std::vector<std::pair<double, double>> chk_positions(const std::string &path)
{
    const std::string text = read_file(path);
    std::vector<std::pair<double, double>> out;
    const std::string lat = "\"lat\":", lon = ",\"lon\":";
    for (size_t at = text.find(lat); at != std::string::npos; at = text.find(lat, at + 1)) {
        char *end = nullptr;
        const double latitude = std::strtod(text.c_str() + at + lat.size(), &end);
        if (text.compare(static_cast<size_t>(end - text.c_str()), lon.size(), lon) == 0)
            out.emplace_back(latitude, std::strtod(end + lon.size(), nullptr));
    }
    return out;
}

std::vector<std::string> nmea_logs()
{
    std::vector<std::string> logs;
    const std::string dir = testdata_dir() + "/nmea";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return logs;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            logs.push_back(dir + "/" + name);
    }
    closedir(d);
    return logs;
}

std::string without_line_end(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

TEST(NmeaRealLogs, ParsersAgreeWithIndependentDecodes)
{
    const auto logs = nmea_logs();
    ASSERT_EQ(logs.size(), 10u) << testdata_dir();
    int southern = 0, western = 0;
    for (const auto &log : logs) {
        SCOPED_TRACE(log);
        const auto reference_positions = chk_positions(log + ".chk");
        int fixes = 0;
        for (const auto &raw : ref::log_lines(log)) {
            const std::string line = without_line_end(raw);
            if (line.size() < 7 || line[0] != '$' || line.size() >= kNmeaSentenceCapacity)
                continue;
            SCOPED_TRACE(line);
            const std::string type = line.substr(3, 3);
            if (type == "GGA") {
                GgaFix fix = sentinel_fix();
                ref::Gga expected;
                const ref::Parse r = ref::gga(line, expected);
                EXPECT_EQ(nmea_parse_gga(line.c_str(), fix), r == ref::Parse::kParsed ? 0 : 1);
                if (r != ref::Parse::kParsed)
                    continue;
                EXPECT_EQ(ref::gps_text(fix.latitude, fix.longitude),
                          ref::gps_text(expected.latitude, expected.longitude));
                EXPECT_EQ(fix.altitude, expected.altitude);
                EXPECT_EQ(fix.satellites, expected.satellites);
                EXPECT_EQ(fix.fix_quality, expected.quality);
                if (!ref::checksum_ok(line))
                    continue;
                ++fixes;
                southern += fix.latitude < 0;
                western += fix.longitude < 0;
                // The recorded decode places this fix too (single precision: ~2e-5 degrees).
                bool placed = false;
                for (const auto &p : reference_positions)
                    placed = placed || (std::fabs(p.first - fix.latitude) < 5e-5 && std::fabs(p.second - fix.longitude) < 5e-5);
                EXPECT_TRUE(placed) << ref::gps_text(fix.latitude, fix.longitude);
            } else if (type == "VTG") {
                VtgTrack track;
                float course = -1, speed = -1;
                const bool parsed = ref::vtg(line, course, speed) == ref::Parse::kParsed;
                EXPECT_EQ(nmea_parse_vtg(line.c_str(), track), parsed ? 0 : 1);
                if (parsed) {
                    EXPECT_EQ(track.course, course);
                    EXPECT_EQ(track.speed, speed);
                }
            } else if (type == "GSA") {
                GsaStatus status;
                char mode = 0;
                int fix_type = -1;
                const bool parsed = ref::gsa(line, mode, fix_type) == ref::Parse::kParsed;
                EXPECT_EQ(nmea_parse_gsa(line.c_str(), status), parsed ? 0 : 1);
                if (parsed) {
                    EXPECT_EQ(status.selection_mode, mode);
                    EXPECT_EQ(status.fix_type, fix_type);
                }
            }
            EXPECT_EQ(nmea_match_id(line.c_str(), ref::identifier(line).c_str()), ref::checksum_ok(line) ? 0 : 1);
        }
        if (log.find("gp-320fw") == std::string::npos) {
            EXPECT_GT(fixes + static_cast<int>(reference_positions.empty()), 0);
        }
    }
    // The logs hold fixes in both hemispheres of each kind, so signs were really checked.
    EXPECT_GT(southern, 50);
    EXPECT_GT(western, 50);
}

} // namespace
