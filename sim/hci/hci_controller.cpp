#include "hci_controller.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint8_t command_indicator = 0x01;
constexpr uint8_t event_indicator = 0x04;
constexpr uint8_t command_complete = 0x0E;
constexpr uint8_t command_status = 0x0F;
constexpr uint8_t le_meta = 0x3E;

constexpr uint16_t op_reset = 0x0C03;
constexpr uint16_t op_set_event_mask = 0x0C01;
constexpr uint16_t op_read_local_version = 0x1001;
constexpr uint16_t op_read_bd_addr = 0x1009;
constexpr uint16_t op_le_set_event_mask = 0x2001;
constexpr uint16_t op_le_set_scan_parameters = 0x200B;
constexpr uint16_t op_le_set_scan_enable = 0x200C;

// HCI error codes, as controllers return them.
constexpr uint8_t status_success = 0x00;
constexpr uint8_t status_unknown_command = 0x01;
constexpr uint8_t status_disallowed = 0x0C;
constexpr uint8_t status_invalid_parameters = 0x12;

bool test_bit(const uint32_t *mask, unsigned bit) { return (mask[bit >> 5] >> (bit & 31)) & 1u; }

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

std::vector<uint8_t> complete(uint16_t opcode, const std::vector<uint8_t> &parameters)
{
    std::vector<uint8_t> event = {event_indicator, command_complete, static_cast<uint8_t>(3 + parameters.size()), 1,
                                  static_cast<uint8_t>(opcode & 0xFF), static_cast<uint8_t>(opcode >> 8)};
    for (uint8_t octet : parameters)
        event.push_back(octet);
    return event;
}

uint8_t set_scan_parameters(ControllerState &state, const uint8_t *p, size_t n, char *text, size_t size)
{
    if (n != 7) {
        std::snprintf(text, size, "LE_Set_Scan_Parameters length=%zu", n);
        return status_invalid_parameters;
    }
    const uint8_t type = p[0], own = p[5], policy = p[6];
    const uint16_t interval = le16(p + 1), window = le16(p + 3);
    std::snprintf(text, size,
                  "LE_Set_Scan_Parameters type=%u interval=%u window=%u own_address_type=%u filter_policy=%u", type,
                  interval, window, own, policy);
    if (state.scanning)
        return status_disallowed;
    // Range 0x0004..0x4000 (2.5 ms .. 10.24 s); the window fits in the interval.
    if (type > 1 || interval < 0x0004 || interval > 0x4000 || window < 0x0004 || window > 0x4000 ||
        window > interval || own > 3 || policy > 3)
        return status_invalid_parameters;
    state.scan_type = type;
    state.scan_interval = interval;
    state.scan_window = window;
    state.own_address_type = own;
    state.filter_policy = policy;
    return status_success;
}

uint8_t set_scan_enable(ControllerState &state, const uint8_t *p, size_t n, char *text, size_t size)
{
    if (n != 2) {
        std::snprintf(text, size, "LE_Set_Scan_Enable length=%zu", n);
        return status_invalid_parameters;
    }
    std::snprintf(text, size, "LE_Set_Scan_Enable enable=%u filter_duplicates=%u", p[0], p[1]);
    if (p[0] > 1 || p[1] > 1)
        return status_invalid_parameters;
    // Enabling while enabled only changes the duplicate filter; disabling
    // while disabled has no effect.
    if (p[0] == 1 && !state.scanning)
        state.reported.clear();
    state.scanning = p[0] == 1;
    state.filter_duplicates = p[1] == 1;
    return status_success;
}

// A scripted answer for this command, if the scenario has one left.
ScenarioFailure *scripted(ControllerState &state, uint16_t opcode, const uint8_t *p, size_t n)
{
    for (ScenarioFailure &failure : state.failures) {
        if (failure.opcode != opcode)
            continue;
        if (failure.which != ScenarioCommand::any &&
            (n < 1 || (p[0] == 1) != (failure.which == ScenarioCommand::enable)))
            continue;
        if (failure.times != 0 && failure.used >= failure.times)
            continue;
        ++failure.used;
        return &failure;
    }
    return nullptr;
}

uint64_t address_key(const ScenarioReport &report)
{
    uint64_t key = 0;
    for (int i = 5; i >= 0; --i)
        key = (key << 8) | report.address[i];
    return key;
}

// Whether the controller passes this report on: with duplicate filtering on,
// only the first report of each address since scanning began.
bool report_wanted(ControllerState &state, const ScenarioReport &report)
{
    if (!state.filter_duplicates)
        return true;
    return state.reported.insert(address_key(report)).second;
}

void push_reports(const std::vector<const ScenarioReport *> &due, unsigned per_event,
                  std::deque<std::vector<uint8_t>> &out)
{
    std::vector<const ScenarioReport *> group;
    size_t octets = 2;
    for (const ScenarioReport *report : due) {
        if (!group.empty() && (group.size() >= per_event || octets + report_size(*report) > 255)) {
            out.push_back(advertising_event(group));
            group.clear();
            octets = 2;
        }
        group.push_back(report);
        octets += report_size(*report);
    }
    if (!group.empty())
        out.push_back(advertising_event(group));
}

} // namespace

void reset_controller(ControllerState &state)
{
    std::vector<ScenarioFailure> failures = std::move(state.failures);
    state = ControllerState();
    state.failures = std::move(failures);
}

bool filter_passes(const HciSocketFilter &filter, const uint8_t *packet, size_t length)
{
    if (length < 1)
        return false;
    // Vendor packets (0xFF) share bit 0 with nothing else.
    const unsigned type = packet[0] == 0xFF ? 0 : (packet[0] & 31u);
    if (!((filter.type_mask >> type) & 1u))
        return false;
    if (packet[0] != event_indicator)
        return true;
    if (length < 2 || !test_bit(filter.event_mask, packet[1] & 63u))
        return false;
    if (filter.opcode == 0)
        return true;
    if (packet[1] == command_complete && (length < 6 || le16(packet + 4) != filter.opcode))
        return false;
    if (packet[1] == command_status && (length < 7 || le16(packet + 5) != filter.opcode))
        return false;
    return true;
}

bool host_listening(const HciSocketFilter &filter)
{
    return filter.opcode == 0 && ((filter.type_mask >> event_indicator) & 1u) && test_bit(filter.event_mask, le_meta);
}

std::vector<uint8_t> answer_command(ControllerState &state, const uint8_t *packet, size_t length, std::string &log)
{
    if (length < 4 || packet[0] != command_indicator) {
        log = "ignored packet";
        return {};
    }
    const uint16_t opcode = le16(packet + 1);
    const uint8_t *p = packet + 4;
    // A command shorter than its stated length is cut to what arrived.
    const size_t n = std::min<size_t>(packet[3], length - 4);
    char text[200];
    std::snprintf(text, sizeof text, "opcode=0x%04x", opcode);

    const ScenarioFailure *failure = scripted(state, opcode, p, n);
    // A command the scenario fails or leaves unanswered changes nothing.
    ControllerState scratch;
    ControllerState &target = failure != nullptr ? scratch : state;
    if (failure != nullptr)
        scratch.scanning = state.scanning;
    uint8_t status = status_success;
    std::vector<uint8_t> extra;
    switch (opcode) {
    case op_le_set_scan_parameters:
        status = set_scan_parameters(target, p, n, text, sizeof text);
        break;
    case op_le_set_scan_enable:
        status = set_scan_enable(target, p, n, text, sizeof text);
        break;
    case op_reset:
        std::snprintf(text, sizeof text, "Reset");
        reset_controller(target);
        break;
    case op_set_event_mask:
    case op_le_set_event_mask:
        break;
    case op_read_local_version:
        extra = {0x09, 0x00, 0x00, 0x09, 0xFF, 0xFF, 0x00, 0x00};
        break;
    case op_read_bd_addr:
        extra = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};
        break;
    default:
        status = status_unknown_command;
        break;
    }
    if (failure != nullptr) {
        if (failure->silent) {
            log = std::string("command ") + text + " unanswered";
            return {};
        }
        status = failure->status;
        extra.clear();
    }
    char line[260];
    std::snprintf(line, sizeof line, "command %s status=0x%02x", text, status);
    log = line;
    std::vector<uint8_t> parameters = {status};
    if (status == status_success)
        for (uint8_t octet : extra)
            parameters.push_back(octet);
    return complete(opcode, parameters);
}

int64_t due_packets(const Scenario &scenario, Playback &playback, ControllerState &state, int64_t now_ms,
                    std::deque<std::vector<uint8_t>> &out)
{
    if (!playback.started) {
        playback.started = true;
        playback.origin_ms = now_ms;
        playback.next_timed = 0;
        playback.device_due.clear();
        for (const ScenarioDevice &device : scenario.devices)
            playback.device_due.push_back(device.from_ms);
    }
    int64_t t = now_ms - playback.origin_ms;
    if (scenario.loop_ms > 0 && t >= static_cast<int64_t>(scenario.loop_ms) &&
        playback.next_timed >= scenario.timeline.size()) {
        // A new pass: the timed entries play again; devices keep their pace.
        const int64_t passes = t / scenario.loop_ms;
        playback.origin_ms += passes * scenario.loop_ms;
        for (int64_t &due : playback.device_due)
            due -= passes * scenario.loop_ms;
        playback.next_timed = 0;
        t = now_ms - playback.origin_ms;
    }

    while (playback.next_timed < scenario.timeline.size() && scenario.timeline[playback.next_timed].at_ms <= t) {
        if (state.scanning)
            out.push_back(scenario.timeline[playback.next_timed].packet);
        ++playback.next_timed;
    }

    std::vector<const ScenarioReport *> due;
    for (size_t i = 0; i < scenario.devices.size(); ++i) {
        const ScenarioDevice &device = scenario.devices[i];
        int64_t &next = playback.device_due[i];
        if (next > t)
            continue;
        if (t < static_cast<int64_t>(device.from_ms)) {
            next = device.from_ms;  // a new pass of a loop, before it comes in range
            continue;
        }
        if (t < static_cast<int64_t>(device.until_ms) && state.scanning && report_wanted(state, device.report))
            due.push_back(&device.report);
        // A device that fell behind (scanning was off, the host was slow)
        // does not catch up with a burst.
        next += device.interval_ms;
        if (next <= t)
            next = t + device.interval_ms;
    }
    push_reports(due, scenario.pack, out);

    int64_t wait = -1;
    auto consider = [&wait](int64_t ms) {
        if (ms >= 0 && (wait < 0 || ms < wait))
            wait = ms;
    };
    if (playback.next_timed < scenario.timeline.size())
        consider(static_cast<int64_t>(scenario.timeline[playback.next_timed].at_ms) - t);
    else if (scenario.loop_ms > 0)
        consider(static_cast<int64_t>(scenario.loop_ms) - t);
    for (size_t i = 0; i < scenario.devices.size(); ++i)
        if (playback.device_due[i] < static_cast<int64_t>(scenario.devices[i].until_ms))
            consider(playback.device_due[i] - t);
    if (scenario.flood.on && t < static_cast<int64_t>(scenario.flood.from_ms))
        consider(scenario.flood.from_ms - t);
    return wait;
}

void flood_packets(const Scenario &scenario, Playback &playback, ControllerState &state, int64_t now_ms,
                   unsigned events, std::deque<std::vector<uint8_t>> &out)
{
    const ScenarioFlood &flood = scenario.flood;
    const int64_t t = now_ms - playback.origin_ms;
    if (!flood.on || !playback.started || !state.scanning || t < static_cast<int64_t>(flood.from_ms) ||
        t >= static_cast<int64_t>(flood.until_ms))
        return;
    std::vector<ScenarioReport> reports;
    for (unsigned e = 0; e < events; ++e) {
        reports.assign(flood.per_event, flood.first);
        std::vector<const ScenarioReport *> group;
        for (ScenarioReport &report : reports) {
            nth_address(flood.first.address, playback.flood_next, report.address);
            playback.flood_next = (playback.flood_next + 1) % flood.devices;
            if (report_wanted(state, report))
                group.push_back(&report);
        }
        if (!group.empty())
            push_reports(group, flood.per_event, out);
    }
}

unsigned reports_in(const std::vector<uint8_t> &packet)
{
    if (packet.size() >= 5 && packet[0] == event_indicator && packet[1] == le_meta && packet[3] == 0x02)
        return packet[4];
    return 0;
}
