#pragma once
// The simulated BLE controller and the kernel's part of a raw HCI socket:
// answers to the host's commands with the statuses a real controller gives,
// the socket filter, and the advertising traffic of a scenario over time.
#include "hci_scenario.h"

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

// Same layout as the socket option HCI_FILTER (16 octets with padding).
struct HciSocketFilter {
    uint32_t type_mask = 0;
    uint32_t event_mask[2] = {0, 0};
    uint16_t opcode = 0;
};
static_assert(sizeof(HciSocketFilter) == 16, "HCI_FILTER is 16 octets");

// The kernel's decision whether `packet` (indicator first) reaches a socket
// with `filter`: its packet type must be in the type mask, an event's code in
// the event mask, and with an opcode set, Command Complete and Command Status
// events only for that opcode.
bool filter_passes(const HciSocketFilter &filter, const uint8_t *packet, size_t length);

// The socket filter lets LE Meta events through outside a command exchange:
// the host is listening for reports.
bool host_listening(const HciSocketFilter &filter);

struct ControllerState {
    bool scanning = false;
    bool filter_duplicates = false;
    uint8_t scan_type = 0;
    uint16_t scan_interval = 0x0010;  // power-on defaults, 10 ms
    uint16_t scan_window = 0x0010;
    uint8_t own_address_type = 0;
    uint8_t filter_policy = 0;
    std::vector<ScenarioFailure> failures;
    std::set<uint64_t> reported;  // addresses sent since scanning began, for duplicate filtering
};

// The controller after HCI Reset or power-on: scanning off, scan parameters
// and the duplicate filter back to their defaults. The scenario's scripted
// failures stay as they are.
void reset_controller(ControllerState &state);

// Answers one command packet (indicator 0x01 first). Returns the event to
// send (Command Complete), or nothing when the scenario leaves it silent or
// the packet is not a command. `log` describes the command and its status.
std::vector<uint8_t> answer_command(ControllerState &state, const uint8_t *packet, size_t length, std::string &log);

// Playback of a scenario from the moment the host listens.
struct Playback {
    bool started = false;
    int64_t origin_ms = 0;       // controller clock at time 0 of the current pass
    size_t next_timed = 0;       // next entry of the timeline
    std::vector<int64_t> device_due;  // per device, scenario time of its next report
    uint32_t flood_next = 0;     // next flood device
};

struct PlaybackCounts {
    uint64_t reports = 0;  // advertising reports handed to the host's socket
    uint64_t events = 0;   // advertising report events among them
    uint64_t packets = 0;  // every packet handed over, answers included
};

// Appends to `out` every packet of `scenario` due at controller time `now_ms`
// and returns the milliseconds until the next one is due (-1: nothing more).
// Starts the playback at the first call. Flood traffic is left to
// flood_packets. Reports the controller filters as duplicates are left out.
int64_t due_packets(const Scenario &scenario, Playback &playback, ControllerState &state, int64_t now_ms,
                    std::deque<std::vector<uint8_t>> &out);

// Up to `events` flood events at controller time `now_ms`, when the flood is
// on at that time.
void flood_packets(const Scenario &scenario, Playback &playback, ControllerState &state, int64_t now_ms,
                   unsigned events, std::deque<std::vector<uint8_t>> &out);

// Advertising reports carried by `packet` (0 for any other packet).
unsigned reports_in(const std::vector<uint8_t> &packet);
