#pragma once
// What the simulated BLE controller hears while it scans, written by hand in
// a line-based text file (named by $QUORIN_HCI_SCENARIO when preloaded).
//
// Times are milliseconds from the moment the host is ready to receive
// reports: scanning enabled and the socket's filter letting LE Meta events
// through outside a command exchange. Addresses are written most significant
// octet first, as people write them (AA:BB:CC:DD:EE:FF); they travel least
// significant octet first, as HCI carries them. Hex data may be written as
// "02 01 06" or "020106"; "none" is no data. '#' starts a comment.
//
//   pack 3                 put up to 3 reports that fall due together into one
//                          event (default 1)
//   overflow drop          when the host's socket is full, drop the event as
//                          the kernel does (default: wait until it has room)
//   loop 10000             play the timed entries again every 10 s
//
//   device AA:BB:CC:DD:EE:FF [public|random] rssi -59 interval 100
//          [data 02 01 06] [type adv_ind|adv_direct_ind|adv_scan_ind|
//          adv_nonconn_ind|scan_rsp|<n>] [from <ms>] [until <ms>]
//                          an advertiser reported every `interval` ms
//   event at 500 [count <n>] [length <n>] [cut <n>]
//     report AA:BB:CC:DD:EE:FF [public|random] rssi -60 [data ...] [type ...]
//     report ...
//   end                    several reports in one event; count overrides the
//                          report count, length the parameter length, cut
//                          drops the last n octets: malformed events
//   raw at 800 3e 0c 02 ...  an event sent as written (event code first; the
//                          packet indicator 04 is added)
//   burst at 1000 devices 200 [first 10:00:00:00:00:00] [public|random]
//         rssi -70 [data ...] [pack <k>]
//                          200 distinct devices reported back to back
//   flood devices 1000 [first ...] [public|random] rssi -60 [data ...]
//         [pack <k>] [from <ms>] [until <ms>]
//                          reports of 1000 devices in turn, as fast as the
//                          host's socket takes them
//   replay <btsnoop file> [at <ms>] [speed <factor>|asap] [adv]
//                          the events of a recorded capture (relative paths
//                          from the scenario's directory), at their recorded
//                          pace divided by `speed`; Command Complete and
//                          Command Status events, which answered the recording
//                          host, are left out; `adv` keeps only advertising
//                          report events
//   fail scan-parameters|scan-enable|scan-disable|<opcode> status <code>
//        [times <n>]       answer that command with this status (n times, or
//                          always)
//   silent <command> [times <n>]  leave that command unanswered
//   remove at 5000 [for 3000]
//                          the controller leaves the bus (a dongle that
//                          re-enumerates, firmware that crashes): hci0 is
//                          unregistered, a socket bound to it fails, and it
//                          cannot be opened until it comes back (never,
//                          without "for"); it comes back down, at power-on
//                          state
#include <cstdint>
#include <string>
#include <vector>

struct ScenarioReport {
    uint8_t event_type = 0;
    uint8_t address_type = 0;
    uint8_t address[6] = {0, 0, 0, 0, 0, 0};  // least significant octet first
    int8_t rssi = -60;
    std::vector<uint8_t> data;
};

struct ScenarioDevice {
    ScenarioReport report;
    uint32_t interval_ms = 100;
    uint32_t from_ms = 0;
    uint32_t until_ms = UINT32_MAX;
};

// One event at a fixed time, ready to send (packet indicator first).
struct ScenarioPacket {
    uint32_t at_ms = 0;
    std::vector<uint8_t> packet;
    unsigned reports = 0;  // advertising reports it carries, for the figures
};

struct ScenarioFlood {
    bool on = false;
    uint32_t devices = 0;
    ScenarioReport first;  // address of the first device; the others count up
    unsigned per_event = 1;
    uint32_t from_ms = 0;
    uint32_t until_ms = UINT32_MAX;
};

enum class ScenarioCommand { any, enable, disable };

struct ScenarioFailure {
    uint16_t opcode = 0;
    ScenarioCommand which = ScenarioCommand::any;
    bool silent = false;
    uint8_t status = 0;
    unsigned times = 0;  // 0 = every time
    unsigned used = 0;   // times answered so far
};

struct ScenarioRemoval {
    uint32_t at_ms = 0;
    uint32_t for_ms = 0;  // 0 = for good
};

struct Scenario {
    unsigned pack = 1;
    bool drop_on_overflow = false;
    uint32_t loop_ms = 0;
    std::vector<ScenarioDevice> devices;
    std::vector<ScenarioPacket> timeline;  // sorted by time
    ScenarioFlood flood;
    std::vector<ScenarioFailure> failures;
    std::vector<ScenarioRemoval> removals;
};

// Parses scenario text; `base_dir` resolves relative capture paths. 0, or 1
// with `error` naming the line.
int parse_scenario(const std::string &text, const std::string &base_dir, Scenario &scenario, std::string &error);
int load_scenario(const std::string &path, Scenario &scenario, std::string &error);

// Whether hci0 is registered at scenario time `t_ms` (not within a removal).
bool device_present(const Scenario &scenario, int64_t t_ms);

// Octets of one report in an LE Advertising Report event.
size_t report_size(const ScenarioReport &report);

// An LE Advertising Report event (packet indicator first) carrying `reports`
// one after another. Callers keep the parameters within 255 octets.
std::vector<uint8_t> advertising_event(const std::vector<const ScenarioReport *> &reports);

// The address of the n-th device counted up from `first`.
void nth_address(const uint8_t *first, uint32_t n, uint8_t *address);
