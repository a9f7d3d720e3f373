#pragma once
// Decoding of the HCI event packets that the controller's socket delivers:
// LE Meta events carrying LE Advertising Reports. Every length the
// controller states is checked against the bytes actually read.
#include <cstddef>
#include <cstdint>

constexpr uint8_t hci_event_packet = 0x04;
constexpr uint8_t le_meta_event = 0x3E;
constexpr uint8_t le_advertising_report = 0x02;
// Longest advertising data of a legacy report.
constexpr uint8_t max_adv_data = 31;
// Largest packet a raw HCI socket delivers: indicator, event header and
// 255 octets of parameters, rounded up.
constexpr size_t hci_packet_capacity = 260;

// One advertising report, pointing into the packet it came from.
struct AdvReport {
    uint8_t event_type;
    uint8_t address_type;
    uint8_t address[6];   // least significant octet first, as received
    uint8_t data_length;  // 0..31
    const uint8_t *data;
    int8_t rssi;          // dBm; 127 = not available
};

enum class EventResult {
    handled,         // an advertising report event, walked to its end
    malformed,       // a length ran past the packet; reports before it were handed on
    not_advertising, // an LE Meta event of another kind
    ignored,         // not an LE Meta event at all, or too short to be one
};

// Called for each well-formed report of the event, in order.
using ReportHandler = void (*)(const AdvReport &report, void *context);

// Walks the LE Advertising Report event in `packet` (as read from the
// socket, starting with the packet indicator) and calls `handler` for each of
// its reports: the event's report count says how many follow. A report whose
// data length exceeds 31 octets or whose fields run past the event, or an
// event whose parameter length runs past the bytes read, ends the walk.
EventResult walk_advertising_event(const uint8_t *packet, size_t length, ReportHandler handler, void *context);
