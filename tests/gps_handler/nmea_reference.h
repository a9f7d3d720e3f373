#pragma once
// An independent reading of NMEA text for the tests, written from the rules
// of the receiver protocol and of the daemon's sentence cycle, sharing no code
// with common/nmea: expectations computed here are checked against what the
// daemon and its parsers produce.
#include <string>
#include <vector>

namespace ref {

enum class Parse { kParsed, kNoFix, kBroken };

struct Gga {
    float latitude = 0;   // signed
    float longitude = 0;  // signed
    float altitude = 0;
    int quality = 0;
    int satellites = 0;
    unsigned time = 0;
};

// True when the sentence has no checksum or a matching one.
bool checksum_ok(const std::string &sentence);
// "$GPGGA" of "$GPGGA,..." (text before the first comma).
std::string identifier(const std::string &sentence);

Parse gga(const std::string &sentence, Gga &out);
Parse vtg(const std::string &sentence, float &course, float &speed);
Parse gsa(const std::string &sentence, char &mode, int &fix_type);

// One row as the daemon writes it: ALTITUDE, SPEED, GPS, GLOCK, COG.
struct Row {
    int altitude = 0;
    int speed = 0;
    std::string gps = "0.000000,0.000000";
    int glock = 0;
    std::string cog = "0.00";
};

// The daemon's GGA -> VTG -> GSA -> any cycle over whole serial reads.
struct Cycle {
    int step = 0;
    Gga fix;
    float course = 0;
    float speed = 0;
    int fix_type = 0;
    std::vector<Row> rows;  // one per completed cycle
};

// Feeds one serial read (it may contain NUL bytes) through the cycle.
void feed_batch(Cycle &cycle, const std::string &batch);

// "%f,%f" / "%.2f" as the row texts are written.
std::string gps_text(float latitude, float longitude);
std::string cog_text(float course);

// A recorded log's lines, with their terminators, '#' comment lines left out.
std::vector<std::string> log_lines(const std::string &path);

} // namespace ref
