#include "hci_scenario.h"

#include "btsnoop.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

constexpr uint8_t event_indicator = 0x04;
constexpr uint8_t le_meta = 0x3E;
constexpr uint8_t advertising_report = 0x02;
constexpr uint8_t command_complete = 0x0E;
constexpr uint8_t command_status = 0x0F;

using Words = std::vector<std::string>;

struct Cursor {
    const Words &words;
    size_t at;
    bool done() const { return at >= words.size(); }
    const std::string &peek() const { return words[at]; }
    const std::string &next() { return words[at++]; }
};

bool is_hex_word(const std::string &word)
{
    if (word.empty() || word.size() % 2 != 0)
        return false;
    return std::all_of(word.begin(), word.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return (std::tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

void append_hex(const std::string &word, std::vector<uint8_t> &out)
{
    for (size_t i = 0; i + 1 < word.size(); i += 2)
        out.push_back(static_cast<uint8_t>(hex_value(word[i]) * 16 + hex_value(word[i + 1])));
}

bool parse_long(const std::string &word, long long low, long long high, long long &value)
{
    if (word.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    value = std::strtoll(word.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0' && value >= low && value <= high;
}

bool parse_address(const std::string &word, uint8_t *address)
{
    if (word.size() != 17)
        return false;
    for (int i = 0; i < 6; ++i) {
        const char hi = word[3 * i], lo = word[3 * i + 1];
        if (!std::isxdigit(static_cast<unsigned char>(hi)) || !std::isxdigit(static_cast<unsigned char>(lo)))
            return false;
        if (i < 5 && word[3 * i + 2] != ':')
            return false;
        address[5 - i] = static_cast<uint8_t>(hex_value(hi) * 16 + hex_value(lo));
    }
    return true;
}

bool parse_event_type(const std::string &word, uint8_t &type)
{
    static const char *const names[] = {"adv_ind", "adv_direct_ind", "adv_scan_ind", "adv_nonconn_ind", "scan_rsp"};
    for (uint8_t i = 0; i < 5; ++i)
        if (word == names[i]) {
            type = i;
            return true;
        }
    long long value = 0;
    if (!parse_long(word, 0, 255, value))
        return false;
    type = static_cast<uint8_t>(value);
    return true;
}

// Shared words of everything that describes a report: address type, rssi,
// data and event type. Returns false with `error` on a bad value; leaves the
// cursor on the first word it does not know.
bool parse_report_words(Cursor &c, ScenarioReport &report, std::string &error)
{
    while (!c.done()) {
        const std::string &word = c.peek();
        if (word == "public" || word == "random") {
            report.address_type = word == "public" ? 0 : 1;
            c.next();
        } else if (word == "rssi") {
            c.next();
            long long value = 0;
            if (c.done() || !parse_long(c.next(), -128, 127, value)) {
                error = "rssi wants a number from -128 to 127";
                return false;
            }
            report.rssi = static_cast<int8_t>(value);
        } else if (word == "type") {
            c.next();
            if (c.done() || !parse_event_type(c.next(), report.event_type)) {
                error = "unknown report type";
                return false;
            }
        } else if (word == "data") {
            c.next();
            report.data.clear();
            if (!c.done() && c.peek() == "none") {
                c.next();
                continue;
            }
            while (!c.done() && is_hex_word(c.peek()))
                append_hex(c.next(), report.data);
            if (report.data.size() > 255) {
                error = "data longer than an event can carry";
                return false;
            }
        } else {
            return true;
        }
    }
    return true;
}

bool take_number(Cursor &c, const char *what, long long low, long long high, long long &value, std::string &error)
{
    if (c.done() || !parse_long(c.next(), low, high, value)) {
        error = std::string(what) + " wants a number";
        return false;
    }
    return true;
}

bool parse_window_words(Cursor &c, uint32_t &from, uint32_t &until, std::string &error)
{
    long long value = 0;
    if (c.peek() == "from") {
        c.next();
        if (!take_number(c, "from", 0, UINT32_MAX, value, error))
            return false;
        from = static_cast<uint32_t>(value);
        return true;
    }
    if (c.peek() == "until") {
        c.next();
        if (!take_number(c, "until", 0, UINT32_MAX, value, error))
            return false;
        until = static_cast<uint32_t>(value);
        return true;
    }
    return false;
}

// The event parts after "event at <ms>" and its report lines.
struct PendingEvent {
    bool open = false;
    uint32_t at_ms = 0;
    long long count = -1, length = -1, cut = 0;
    std::vector<ScenarioReport> reports;
};

std::string resolve(const std::string &base_dir, const std::string &path)
{
    if (path.empty() || path[0] == '/' || base_dir.empty())
        return path;
    return base_dir + "/" + path;
}

std::vector<ScenarioPacket> pack_reports(const std::vector<ScenarioReport> &reports, unsigned per_event, uint32_t at_ms)
{
    std::vector<ScenarioPacket> packets;
    std::vector<const ScenarioReport *> group;
    size_t octets = 2;
    auto flush = [&] {
        if (group.empty())
            return;
        packets.push_back({at_ms, advertising_event(group), static_cast<unsigned>(group.size())});
        group.clear();
        octets = 2;
    };
    for (const ScenarioReport &report : reports) {
        if (group.size() >= per_event || octets + report_size(report) > 255)
            flush();
        group.push_back(&report);
        octets += report_size(report);
    }
    flush();
    return packets;
}

ScenarioPacket finish_event(const PendingEvent &pending)
{
    std::vector<const ScenarioReport *> reports;
    for (const ScenarioReport &report : pending.reports)
        reports.push_back(&report);
    ScenarioPacket event = {pending.at_ms, advertising_event(reports), static_cast<unsigned>(reports.size())};
    if (pending.count >= 0)
        event.packet[4] = static_cast<uint8_t>(pending.count);
    if (pending.length >= 0)
        event.packet[2] = static_cast<uint8_t>(pending.length);
    const size_t cut = std::min(static_cast<size_t>(pending.cut), event.packet.size());
    event.packet.resize(event.packet.size() - cut);
    return event;
}

bool parse_command_name(const std::string &word, uint16_t &opcode, ScenarioCommand &which)
{
    which = ScenarioCommand::any;
    if (word == "scan-parameters") {
        opcode = 0x200B;
    } else if (word == "scan-enable" || word == "scan-disable") {
        opcode = 0x200C;
        which = word == "scan-enable" ? ScenarioCommand::enable : ScenarioCommand::disable;
    } else {
        long long value = 0;
        if (!parse_long(word, 0, 0xFFFF, value))
            return false;
        opcode = static_cast<uint16_t>(value);
    }
    return true;
}

bool parse_line(const Words &words, const std::string &base_dir, Scenario &s, PendingEvent &pending, std::string &error)
{
    Cursor c{words, 1};
    const std::string &keyword = words[0];
    long long value = 0;

    if (pending.open) {
        if (keyword == "end") {
            s.timeline.push_back(finish_event(pending));
            pending = PendingEvent();
            return true;
        }
        if (keyword != "report") {
            error = "expected \"report\" or \"end\" inside an event";
            return false;
        }
        ScenarioReport report;
        if (c.done() || !parse_address(c.next(), report.address)) {
            error = "report wants an address AA:BB:CC:DD:EE:FF";
            return false;
        }
        if (!parse_report_words(c, report, error))
            return false;
        if (!c.done()) {
            error = "unknown word \"" + c.peek() + "\"";
            return false;
        }
        pending.reports.push_back(report);
        return true;
    }

    if (keyword == "pack") {
        if (!take_number(c, "pack", 1, 25, value, error))
            return false;
        s.pack = static_cast<unsigned>(value);
    } else if (keyword == "overflow") {
        if (c.done() || (c.peek() != "drop" && c.peek() != "wait")) {
            error = "overflow wants drop or wait";
            return false;
        }
        s.drop_on_overflow = c.next() == "drop";
    } else if (keyword == "loop") {
        if (!take_number(c, "loop", 1, UINT32_MAX, value, error))
            return false;
        s.loop_ms = static_cast<uint32_t>(value);
    } else if (keyword == "device") {
        ScenarioDevice device;
        if (c.done() || !parse_address(c.next(), device.report.address)) {
            error = "device wants an address AA:BB:CC:DD:EE:FF";
            return false;
        }
        while (!c.done()) {
            if (!parse_report_words(c, device.report, error))
                return false;
            if (c.done())
                break;
            if (c.peek() == "interval") {
                c.next();
                if (!take_number(c, "interval", 1, UINT32_MAX, value, error))
                    return false;
                device.interval_ms = static_cast<uint32_t>(value);
            } else if (!parse_window_words(c, device.from_ms, device.until_ms, error)) {
                if (error.empty())
                    error = "unknown word \"" + c.peek() + "\"";
                return false;
            }
        }
        if (report_size(device.report) + 2 > 255) {
            error = "data longer than an event can carry";
            return false;
        }
        s.devices.push_back(device);
    } else if (keyword == "event") {
        if (c.done() || c.next() != "at" || !take_number(c, "at", 0, UINT32_MAX, value, error)) {
            if (error.empty())
                error = "event wants \"at <ms>\"";
            return false;
        }
        pending.open = true;
        pending.at_ms = static_cast<uint32_t>(value);
        while (!c.done()) {
            const std::string word = c.next();
            long long *target = word == "count" ? &pending.count
                                : word == "length" ? &pending.length
                                : word == "cut" ? &pending.cut : nullptr;
            if (target == nullptr) {
                error = "unknown word \"" + word + "\"";
                return false;
            }
            if (!take_number(c, word.c_str(), 0, 255, *target, error))
                return false;
        }
    } else if (keyword == "raw") {
        if (c.done() || c.next() != "at" || !take_number(c, "at", 0, UINT32_MAX, value, error)) {
            if (error.empty())
                error = "raw wants \"at <ms>\"";
            return false;
        }
        ScenarioPacket raw;
        raw.at_ms = static_cast<uint32_t>(value);
        raw.packet.push_back(event_indicator);
        while (!c.done()) {
            if (!is_hex_word(c.peek())) {
                error = "raw wants hex octets";
                return false;
            }
            append_hex(c.next(), raw.packet);
        }
        s.timeline.push_back(raw);
    } else if (keyword == "burst" || keyword == "flood") {
        uint32_t at_ms = 0;
        if (keyword == "burst") {
            if (c.done() || c.next() != "at" || !take_number(c, "at", 0, UINT32_MAX, value, error)) {
                if (error.empty())
                    error = "burst wants \"at <ms>\"";
                return false;
            }
            at_ms = static_cast<uint32_t>(value);
        }
        ScenarioFlood flood;
        flood.first.address[5] = 0x10;
        while (!c.done()) {
            if (!parse_report_words(c, flood.first, error))
                return false;
            if (c.done())
                break;
            const std::string word = c.next();
            if (word == "devices") {
                if (!take_number(c, "devices", 1, 0xFFFFFF, value, error))
                    return false;
                flood.devices = static_cast<uint32_t>(value);
            } else if (word == "first") {
                if (c.done() || !parse_address(c.next(), flood.first.address)) {
                    error = "first wants an address";
                    return false;
                }
            } else if (word == "pack") {
                if (!take_number(c, "pack", 1, 25, value, error))
                    return false;
                flood.per_event = static_cast<unsigned>(value);
            } else {
                --c.at;
                if (keyword == "burst" || !parse_window_words(c, flood.from_ms, flood.until_ms, error)) {
                    if (error.empty())
                        error = "unknown word \"" + c.peek() + "\"";
                    return false;
                }
            }
        }
        if (flood.devices == 0) {
            error = keyword + " wants \"devices <n>\"";
            return false;
        }
        if (keyword == "flood") {
            flood.on = true;
            s.flood = flood;
        } else {
            std::vector<ScenarioReport> reports(flood.devices, flood.first);
            for (uint32_t i = 0; i < flood.devices; ++i)
                nth_address(flood.first.address, i, reports[i].address);
            for (ScenarioPacket &packet : pack_reports(reports, flood.per_event, at_ms))
                s.timeline.push_back(std::move(packet));
        }
    } else if (keyword == "replay") {
        if (c.done()) {
            error = "replay wants a capture file";
            return false;
        }
        const std::string path = resolve(base_dir, c.next());
        uint32_t at_ms = 0;
        double speed = 1.0;
        bool asap = false, adv_only = false;
        while (!c.done()) {
            const std::string word = c.next();
            if (word == "at") {
                if (!take_number(c, "at", 0, UINT32_MAX, value, error))
                    return false;
                at_ms = static_cast<uint32_t>(value);
            } else if (word == "asap") {
                asap = true;
            } else if (word == "adv") {
                adv_only = true;
            } else if (word == "speed") {
                char *end = nullptr;
                speed = c.done() ? 0 : std::strtod(c.next().c_str(), &end);
                if (!(speed > 0) || end == nullptr || *end != '\0') {
                    error = "speed wants a positive number";
                    return false;
                }
            } else {
                error = "unknown word \"" + word + "\"";
                return false;
            }
        }
        std::vector<CapturedPacket> events;
        if (read_btsnoop_events(path, events, error) != 0)
            return false;
        bool first = true;
        int64_t first_us = 0;
        for (CapturedPacket &event : events) {
            const std::vector<uint8_t> &p = event.packet;
            if (p.size() >= 2 && (p[1] == command_complete || p[1] == command_status))
                continue;
            const bool advertising = p.size() >= 5 && p[1] == le_meta && p[3] == advertising_report;
            if (adv_only && !advertising)
                continue;
            // The replay's time 0 is its first event.
            if (first)
                first_us = event.at_us;
            first = false;
            const double offset = asap ? 0.0 : static_cast<double>(event.at_us - first_us) / 1000.0 / speed;
            ScenarioPacket packet;
            packet.at_ms = at_ms + static_cast<uint32_t>(std::min(offset, 4.0e9));
            packet.packet = std::move(event.packet);
            packet.reports = advertising ? packet.packet[4] : 0;
            s.timeline.push_back(std::move(packet));
        }
    } else if (keyword == "remove") {
        ScenarioRemoval removal;
        if (c.done() || c.next() != "at" || !take_number(c, "at", 0, UINT32_MAX, value, error)) {
            if (error.empty())
                error = "remove wants \"at <ms>\"";
            return false;
        }
        removal.at_ms = static_cast<uint32_t>(value);
        if (!c.done()) {
            if (c.next() != "for" || !take_number(c, "for", 1, UINT32_MAX, value, error)) {
                if (error.empty())
                    error = "remove wants \"for <ms>\" or nothing";
                return false;
            }
            removal.for_ms = static_cast<uint32_t>(value);
        }
        s.removals.push_back(removal);
    } else if (keyword == "fail" || keyword == "silent") {
        ScenarioFailure failure;
        failure.silent = keyword == "silent";
        if (c.done() || !parse_command_name(c.next(), failure.opcode, failure.which)) {
            error = "unknown command";
            return false;
        }
        while (!c.done()) {
            const std::string word = c.next();
            if (word == "status" && !failure.silent) {
                if (!take_number(c, "status", 0, 255, value, error))
                    return false;
                failure.status = static_cast<uint8_t>(value);
            } else if (word == "times") {
                if (!take_number(c, "times", 1, UINT32_MAX, value, error))
                    return false;
                failure.times = static_cast<unsigned>(value);
            } else {
                error = "unknown word \"" + word + "\"";
                return false;
            }
        }
        s.failures.push_back(failure);
    } else {
        error = "unknown keyword \"" + keyword + "\"";
        return false;
    }
    if (!c.done()) {
        error = "unknown word \"" + c.peek() + "\"";
        return false;
    }
    return true;
}

} // namespace

size_t report_size(const ScenarioReport &report) { return 10 + report.data.size(); }

bool device_present(const Scenario &scenario, int64_t t_ms)
{
    for (const ScenarioRemoval &removal : scenario.removals) {
        const int64_t from = removal.at_ms;
        if (t_ms >= from && (removal.for_ms == 0 || t_ms < from + static_cast<int64_t>(removal.for_ms)))
            return false;
    }
    return true;
}

std::vector<uint8_t> advertising_event(const std::vector<const ScenarioReport *> &reports)
{
    size_t parameters = 2;
    for (const ScenarioReport *report : reports)
        parameters += report_size(*report);
    std::vector<uint8_t> packet = {event_indicator, le_meta, static_cast<uint8_t>(parameters), advertising_report,
                                   static_cast<uint8_t>(reports.size())};
    for (const ScenarioReport *report : reports) {
        packet.push_back(report->event_type);
        packet.push_back(report->address_type);
        packet.insert(packet.end(), report->address, report->address + 6);
        packet.push_back(static_cast<uint8_t>(report->data.size()));
        packet.insert(packet.end(), report->data.begin(), report->data.end());
        packet.push_back(static_cast<uint8_t>(report->rssi));
    }
    return packet;
}

void nth_address(const uint8_t *first, uint32_t n, uint8_t *address)
{
    uint32_t carry = n;
    for (int i = 0; i < 6; ++i) {
        const uint32_t sum = first[i] + (carry & 0xFFu);
        address[i] = static_cast<uint8_t>(sum);
        carry = (carry >> 8) + (sum >> 8);
    }
}

int parse_scenario(const std::string &text, const std::string &base_dir, Scenario &scenario, std::string &error)
{
    std::istringstream lines(text);
    std::string line;
    PendingEvent pending;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::istringstream split(line);
        Words words;
        for (std::string word; split >> word;)
            words.push_back(word);
        if (words.empty())
            continue;
        std::string why;
        if (!parse_line(words, base_dir, scenario, pending, why)) {
            error = "line " + std::to_string(number) + ": " + why;
            return 1;
        }
    }
    if (pending.open) {
        error = "event at " + std::to_string(pending.at_ms) + " has no \"end\"";
        return 1;
    }
    std::stable_sort(scenario.timeline.begin(), scenario.timeline.end(),
                     [](const ScenarioPacket &a, const ScenarioPacket &b) { return a.at_ms < b.at_ms; });
    return 0;
}

int load_scenario(const std::string &path, Scenario &scenario, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    const size_t slash = path.rfind('/');
    const std::string base_dir = slash == std::string::npos ? "." : path.substr(0, slash);
    if (parse_scenario(text.str(), base_dir, scenario, error) != 0) {
        error = path + ": " + error;
        return 1;
    }
    return 0;
}
