#pragma once
// Synthetic NMEA 0183 output of a GPS receiver driving a straight route: one
// epoch (one second of receiver time) of sentences at a time, with the fix
// lost and regained where asked, and now and then a spoiled checksum or a
// sentence cut short, as a noisy serial line delivers them.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct RouteOptions {
    double start_latitude = 48.1173;     // signed decimal degrees, south negative
    double start_longitude = 11.516667;  // signed decimal degrees, west negative
    double speed_kmh = 36.0;
    double course_deg = 54.7;            // degrees true
    double altitude_m = 545.4;
    uint32_t start_time = 123519;        // UTC hhmmss of epoch 0
    // Epoch ranges [first, end) in which the receiver has no fix.
    std::vector<std::pair<unsigned, unsigned>> fix_lost;
    unsigned bad_checksum_every = 0;     // every Nth sentence sent; 0 never
    unsigned truncate_every = 0;         // every Nth sentence sent; 0 never
    // Identifiers sent in each epoch, in order: talker + type, e.g. "GPGGA".
    // Known types: GGA VTG GSA RMC GLL GSV ZDA; others get a placeholder body.
    std::vector<std::string> sentences = {"GPGGA", "GPVTG", "GNGSA", "GPRMC"};
};

// Where the route is at one epoch, as the sentences report it.
struct RoutePoint {
    double latitude = 0;   // signed degrees
    double longitude = 0;  // signed degrees
    bool fix = true;
    uint32_t time = 0;     // UTC hhmmss
};

RoutePoint route_point(const RouteOptions &options, unsigned epoch);

// "$<body>*<checksum>" for `body` (the text between '$' and '*').
std::string nmea_frame(const std::string &body);

// Body (between '$' and '*') of sentence `id` at `point`.
std::string route_sentence_body(const std::string &id, const RoutePoint &point, const RouteOptions &options);

// Generator state: which epoch comes next and how many sentences were sent.
struct RouteRun {
    RouteOptions options;
    unsigned epoch = 0;
    unsigned sent = 0;
};

// The lines (each ending in CR LF) of the next epoch, spoiled as the options
// ask; advances the run by one epoch.
std::vector<std::string> route_next_epoch(RouteRun &run);
