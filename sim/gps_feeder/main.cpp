// gps_feeder: plays a GPS receiver on a serial line. Opens a pty, links its
// slave where the daemon expects its port, and writes NMEA to it at the pace
// of the line speed, from a recorded log or from a synthetic route.
#include "gps_line.h"
#include "nmea_route.h"
#include "signals.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stop_requested{false};

void on_stop(int) { stop_requested = true; }

enum class Chunk { kLine, kEpoch, kByte };

struct FeederOptions {
    std::string link;
    std::string log;
    RouteOptions route;
    unsigned epochs = 0;       // route epochs to send; 0 endless
    unsigned baud = 9600;      // 0: no pacing
    double rate = 1.0;         // route epochs per second; 0 back to back
    Chunk chunk = Chunk::kLine;
    size_t chunk_limit = 900;  // bytes of an epoch chunk
    bool drain = false;
    bool loop = false;
    bool exit_when_done = false;
};

void usage(FILE *out)
{
    std::fputs(
        "Usage: gps_feeder [options]\n"
        "Plays a GPS receiver on a pty whose slave is linked at the daemon's serial port.\n"
        "\n"
        "Where:\n"
        "  --link PATH        link to create (default $QUORIN_ROOT/dev/ttyS1)\n"
        "Source (a synthetic route unless --log is given):\n"
        "  --log FILE         replay a recorded NMEA log; lines starting with '#' are skipped\n"
        "  --start LAT,LON    route start, signed decimal degrees (default 48.1173,11.516667)\n"
        "  --speed KMH        ground speed (default 36)\n"
        "  --course DEG       course over ground, degrees true (default 54.7)\n"
        "  --altitude M       metres above mean sea level (default 545.4)\n"
        "  --time HHMMSS      UTC time of the first epoch (default 123519)\n"
        "  --fix-lost A-B     no fix from epoch A up to, not including, epoch B (repeatable)\n"
        "  --bad-checksum N   spoil the checksum of every Nth sentence\n"
        "  --truncate N       cut every Nth sentence short\n"
        "  --sentences LIST   identifiers sent per epoch (default GPGGA,GPVTG,GNGSA,GPRMC)\n"
        "  --epochs N         route epochs to send (default 0: endless)\n"
        "Pacing:\n"
        "  --baud N           line speed, 10 bits per byte (default 9600; 0: no pacing)\n"
        "  --rate HZ          route epochs per second (default 1; 0: back to back)\n"
        "  --chunk KIND       what one write carries: line (default), epoch (a log's lines\n"
        "                     from one GGA to the next) or byte\n"
        "  --chunk-limit N    most bytes in an epoch chunk (default 900, below the\n"
        "                     999 that one read of the daemon takes)\n"
        "  --drain            before each write, wait until the reader took everything\n"
        "  --loop             start the log again at its end\n"
        "  --exit             exit when done (default: hold the line open until SIGTERM)\n"
        "\n"
        "Prints \"gps_feeder: ready <slave>\" once the link is in place and\n"
        "\"gps_feeder: done <lines> lines <bytes> bytes\" when the source is exhausted.\n",
        out);
}

std::vector<std::string> split_list(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

bool parse_number(const char *text, double &out)
{
    char *end = nullptr;
    errno = 0;
    out = std::strtod(text, &end);
    return errno == 0 && end != text && *end == '\0';
}

bool parse_count(const char *text, unsigned &out)
{
    double value = 0;
    if (!parse_number(text, value) || value < 0 || value > 4e9 || value != static_cast<unsigned>(value))
        return false;
    out = static_cast<unsigned>(value);
    return true;
}

// 0 parsed, 1 bad usage, 2 help shown.
int parse_options(int argc, char **argv, FeederOptions &options)
{
    const char *root = std::getenv("QUORIN_ROOT");
    options.link = std::string(root != nullptr ? root : "") + "/dev/ttyS1";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 2;
        }
        const bool flag = arg == "--drain" || arg == "--loop" || arg == "--exit";
        if (!flag && i + 1 >= argc) {
            std::fprintf(stderr, "gps_feeder: %s needs a value\n", arg.c_str());
            return 1;
        }
        const char *value = flag ? "" : argv[++i];
        bool ok = true;
        if (arg == "--drain") {
            options.drain = true;
        } else if (arg == "--loop") {
            options.loop = true;
        } else if (arg == "--exit") {
            options.exit_when_done = true;
        } else if (arg == "--link") {
            options.link = value;
        } else if (arg == "--log") {
            options.log = value;
        } else if (arg == "--start") {
            const auto parts = split_list(value, ',');
            ok = parts.size() == 2 && parse_number(parts[0].c_str(), options.route.start_latitude) &&
                 parse_number(parts[1].c_str(), options.route.start_longitude) &&
                 std::abs(options.route.start_latitude) <= 90 && std::abs(options.route.start_longitude) <= 180;
        } else if (arg == "--speed") {
            ok = parse_number(value, options.route.speed_kmh) && options.route.speed_kmh >= 0;
        } else if (arg == "--course") {
            ok = parse_number(value, options.route.course_deg);
        } else if (arg == "--altitude") {
            ok = parse_number(value, options.route.altitude_m);
        } else if (arg == "--time") {
            ok = parse_count(value, options.route.start_time) && options.route.start_time <= 235959;
        } else if (arg == "--fix-lost") {
            const auto parts = split_list(value, '-');
            unsigned first = 0, end = 0;
            ok = parts.size() == 2 && parse_count(parts[0].c_str(), first) && parse_count(parts[1].c_str(), end);
            options.route.fix_lost.emplace_back(first, end);
        } else if (arg == "--bad-checksum") {
            ok = parse_count(value, options.route.bad_checksum_every);
        } else if (arg == "--truncate") {
            ok = parse_count(value, options.route.truncate_every);
        } else if (arg == "--sentences") {
            options.route.sentences = split_list(value, ',');
            ok = !options.route.sentences.empty();
        } else if (arg == "--epochs") {
            ok = parse_count(value, options.epochs);
        } else if (arg == "--baud") {
            ok = parse_count(value, options.baud);
        } else if (arg == "--rate") {
            ok = parse_number(value, options.rate) && options.rate >= 0;
        } else if (arg == "--chunk-limit") {
            unsigned limit = 0;
            ok = parse_count(value, limit) && limit > 0;
            options.chunk_limit = limit;
        } else if (arg == "--chunk") {
            const std::string kind = value;
            options.chunk = kind == "line" ? Chunk::kLine : kind == "epoch" ? Chunk::kEpoch : Chunk::kByte;
            ok = kind == "line" || kind == "epoch" || kind == "byte";
        } else {
            std::fprintf(stderr, "gps_feeder: unknown option %s (see --help)\n", arg.c_str());
            return 1;
        }
        if (!ok) {
            std::fprintf(stderr, "gps_feeder: bad value for %s: %s\n", arg.c_str(), value);
            return 1;
        }
    }
    return 0;
}

// A log's lines with their own terminators (CR LF, LF, or none at the end),
// comment lines left out.
int read_log(const std::string &path, std::vector<std::string> &lines)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "gps_feeder: cannot read %s\n", path.c_str());
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        end = end == std::string::npos ? all.size() : end + 1;
        if (all[pos] != '#')
            lines.push_back(all.substr(pos, end - pos));
        pos = end;
    }
    return 0;
}

bool starts_epoch(const std::string &line)
{
    return line.size() > 6 && line[0] == '$' && line.compare(3, 3, "GGA") == 0;
}

// Groups lines into the writes the chunk kind asks for.
std::vector<std::string> chunk_lines(const std::vector<std::string> &lines, Chunk chunk, size_t limit)
{
    std::vector<std::string> chunks;
    if (chunk == Chunk::kLine)
        return lines;
    for (const auto &line : lines) {
        if (chunk == Chunk::kByte) {
            for (char c : line)
                chunks.emplace_back(1, c);
            continue;
        }
        // A line cut off at the end of a log goes alone, so that it does not
        // take the complete lines before it down with it.
        if (chunks.empty() || starts_epoch(line) || chunks.back().size() + line.size() > limit || line.back() != '\n')
            chunks.push_back(line);
        else
            chunks.back() += line;
    }
    return chunks;
}

using Clock = std::chrono::steady_clock;

void sleep_until(Clock::time_point when)
{
    while (!stop_requested && Clock::now() < when) {
        const auto left = when - Clock::now();
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

struct Pacer {
    Clock::time_point start = Clock::now();  // of the current burst
    unsigned long long paced = 0;            // bytes sent since `start`
    unsigned long long bytes = 0;            // totals, for the closing line
    unsigned long long lines = 0;
};

int send_chunks(GpsLine &line, const FeederOptions &options, Pacer &pacer, const std::vector<std::string> &chunks)
{
    for (const auto &chunk : chunks) {
        if (stop_requested)
            return 0;
        if (options.baud != 0)
            sleep_until(pacer.start + std::chrono::microseconds(pacer.paced * 10000000ULL / options.baud));
        if (options.drain)
            gps_line_wait_drained(line, -1, &stop_requested);
        if (stop_requested)
            return 0;
        if (gps_line_write(line, chunk.data(), chunk.size(), &stop_requested) != 0) {
            if (stop_requested)
                return 0;
            std::fprintf(stderr, "gps_feeder: write failed: %s\n", std::strerror(errno));
            return 1;
        }
        pacer.paced += chunk.size();
        pacer.bytes += chunk.size();
        for (char c : chunk)
            pacer.lines += c == '\n' ? 1 : 0;
    }
    return 0;
}

int play_log(GpsLine &line, const FeederOptions &options, Pacer &pacer)
{
    std::vector<std::string> lines;
    if (read_log(options.log, lines) != 0)
        return 1;
    const auto chunks = chunk_lines(lines, options.chunk, options.chunk_limit);
    do {
        if (send_chunks(line, options, pacer, chunks) != 0)
            return 1;
    } while (options.loop && !stop_requested);
    return 0;
}

int play_route(GpsLine &line, const FeederOptions &options, Pacer &pacer)
{
    RouteRun run;
    run.options = options.route;
    const Clock::time_point start = Clock::now();
    while (!stop_requested && (options.epochs == 0 || run.epoch < options.epochs)) {
        if (options.rate > 0)
            sleep_until(start + std::chrono::microseconds(static_cast<long long>(run.epoch * 1e6 / options.rate)));
        // Each epoch is a burst at line speed after the receiver's idle time;
        // back to back, the line never idles.
        if (options.rate > 0) {
            pacer.start = Clock::now();
            pacer.paced = 0;
        }
        const std::vector<std::string> lines = route_next_epoch(run);
        std::vector<std::string> chunks;
        if (options.chunk == Chunk::kEpoch) {
            chunks.emplace_back();
            for (const auto &text : lines)
                chunks.back() += text;
        } else {
            chunks = chunk_lines(lines, options.chunk, options.chunk_limit);
        }
        if (send_chunks(line, options, pacer, chunks) != 0)
            return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    FeederOptions options;
    const int parsed = parse_options(argc, argv, options);
    if (parsed != 0)
        return parsed == 2 ? 0 : 2;
    install_signal(SIGTERM, on_stop);
    install_signal(SIGINT, on_stop);

    GpsLine line;
    if (gps_line_open(line, options.link) != 0)
        return 1;
    std::printf("gps_feeder: ready %s\n", line.slave_name.c_str());
    std::fflush(stdout);

    Pacer pacer;
    const int rc = options.log.empty() ? play_route(line, options, pacer) : play_log(line, options, pacer);
    if (rc == 0 && !stop_requested) {
        if (options.drain)
            gps_line_wait_drained(line, -1, &stop_requested);
        std::printf("gps_feeder: done %llu lines %llu bytes\n", pacer.lines, pacer.bytes);
        std::fflush(stdout);
    }
    while (rc == 0 && !options.exit_when_done && !stop_requested)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gps_line_close(line);
    return rc;
}
