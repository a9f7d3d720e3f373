#include "nmea_route.h"

#include "nmea.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr double kMetresPerDegree = 111320.0;
constexpr double kPi = 3.14159265358979323846;

// ddmm.mmmm (latitude, 2 degree digits) or dddmm.mmmm (longitude, 3), rounded
// to the fourth decimal of a minute with the carry into the degrees.
std::string degrees_minutes(double value, int degree_digits)
{
    const double magnitude = std::fabs(value);
    long degrees = static_cast<long>(magnitude);
    long ten_thousandths = std::lround((magnitude - static_cast<double>(degrees)) * 60.0 * 10000.0);
    if (ten_thousandths >= 600000) {
        ten_thousandths -= 600000;
        ++degrees;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%0*ld%02ld.%04ld", degree_digits, degrees, ten_thousandths / 10000,
                  ten_thousandths % 10000);
    return text;
}

std::string position_fields(const RoutePoint &point)
{
    return degrees_minutes(point.latitude, 2) + (point.latitude < 0 ? ",S," : ",N,") +
           degrees_minutes(point.longitude, 3) + (point.longitude < 0 ? ",W" : ",E");
}

std::string format(const char *fmt, double a, double b = 0, double c = 0)
{
    char text[512];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

bool without_fix(const RouteOptions &options, unsigned epoch)
{
    for (const auto &range : options.fix_lost) {
        if (epoch >= range.first && epoch < range.second)
            return true;
    }
    return false;
}

} // namespace

RoutePoint route_point(const RouteOptions &options, unsigned epoch)
{
    RoutePoint point;
    const double metres = options.speed_kmh / 3.6 * epoch;
    const double course = options.course_deg * kPi / 180.0;
    point.latitude = options.start_latitude + metres * std::cos(course) / kMetresPerDegree;
    if (point.latitude > 89.9)
        point.latitude = 89.9;
    if (point.latitude < -89.9)
        point.latitude = -89.9;
    const double scale = std::cos(options.start_latitude * kPi / 180.0);
    point.longitude = options.start_longitude + metres * std::sin(course) / (kMetresPerDegree * scale);
    while (point.longitude > 180.0)
        point.longitude -= 360.0;
    while (point.longitude < -180.0)
        point.longitude += 360.0;
    point.fix = !without_fix(options, epoch);
    const uint32_t start = options.start_time;
    const uint32_t seconds =
        (start / 10000 * 3600 + start / 100 % 100 * 60 + start % 100 + epoch) % 86400;
    point.time = seconds / 3600 * 10000 + seconds / 60 % 60 * 100 + seconds % 60;
    return point;
}

std::string nmea_frame(const std::string &body)
{
    char sum[8];
    std::snprintf(sum, sizeof sum, "*%02X", nmea_checksum(body.data(), body.size()));
    return "$" + body + sum;
}

std::string route_sentence_body(const std::string &id, const RoutePoint &point, const RouteOptions &options)
{
    const std::string type = id.size() >= 5 ? id.substr(id.size() - 3) : id;
    char time[16];
    std::snprintf(time, sizeof time, "%06u.00", static_cast<unsigned>(point.time));
    const double knots = options.speed_kmh / 1.852;
    if (type == "GGA") {
        if (!point.fix)
            return id + "," + time + ",,,,,0,00,99.99,,M,,M,,";
        return id + "," + time + "," + position_fields(point) + ",1,08,0.9," +
               format("%.1f", options.altitude_m) + ",M,47.0,M,,";
    }
    if (type == "VTG") {
        if (!point.fix)
            return id + ",,T,,M,,N,,K,N";
        return id + format(",%05.1f,T,,M,%05.1f,N,%05.1f,K,A", options.course_deg, knots, options.speed_kmh);
    }
    if (type == "GSA") {
        if (!point.fix)
            return id + ",A,1,,,,,,,,,,,,,99.99,99.99,99.99";
        return id + ",A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1";
    }
    if (type == "RMC") {
        if (!point.fix)
            return id + "," + time + ",V,,,,,,,010125,,,N";
        return id + "," + time + ",A," + position_fields(point) + format(",%.3f,%.2f,010125,,,A", knots, options.course_deg);
    }
    if (type == "GLL") {
        if (!point.fix)
            return id + ",,,,," + time + ",V,N";
        return id + "," + position_fields(point) + "," + time + ",A,A";
    }
    if (type == "GSV")
        return id + ",1,1,04,04,40,083,46,05,20,120,40,09,60,250,44,12,35,300,42";
    if (type == "ZDA")
        return id + "," + time + ",01,01,2025,00,00";
    return id + ",0";
}

std::vector<std::string> route_next_epoch(RouteRun &run)
{
    const RoutePoint point = route_point(run.options, run.epoch);
    std::vector<std::string> lines;
    for (const auto &id : run.options.sentences) {
        const unsigned number = ++run.sent;
        std::string line = nmea_frame(route_sentence_body(id, point, run.options));
        if (run.options.truncate_every != 0 && number % run.options.truncate_every == 0) {
            line.resize(line.size() / 2);
        } else if (run.options.bad_checksum_every != 0 && number % run.options.bad_checksum_every == 0) {
            // The last hex digit moves by one: a wrong checksum, still well formed.
            char &digit = line.back();
            digit = digit == '9' ? 'A' : digit == 'F' ? '0' : static_cast<char>(digit + 1);
        }
        lines.push_back(line + "\r\n");
    }
    ++run.epoch;
    return lines;
}
