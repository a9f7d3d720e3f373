#include "hci_events.h"

#include <cstring>

namespace {

// Event type, address type, address and data length come before the data;
// the RSSI octet follows it.
constexpr size_t report_header = 9;

} // namespace

EventResult walk_advertising_event(const uint8_t *packet, size_t length, ReportHandler handler, void *context)
{
    // Indicator, event code and parameter length.
    if (length < 3 || packet[0] != hci_event_packet || packet[1] != le_meta_event)
        return EventResult::ignored;
    const size_t end = 3 + static_cast<size_t>(packet[2]);
    if (end > length)
        return EventResult::malformed;
    if (end < 4)
        return EventResult::ignored;
    if (packet[3] != le_advertising_report)
        return EventResult::not_advertising;
    if (end < 5)
        return EventResult::malformed;

    const unsigned reports = packet[4];
    size_t at = 5;
    for (unsigned i = 0; i < reports; ++i) {
        if (at + report_header > end)
            return EventResult::malformed;
        const uint8_t data_length = packet[at + 8];
        if (data_length > max_adv_data || at + report_header + data_length + 1 > end)
            return EventResult::malformed;
        AdvReport report;
        report.event_type = packet[at];
        report.address_type = packet[at + 1];
        std::memcpy(report.address, packet + at + 2, sizeof report.address);
        report.data_length = data_length;
        report.data = packet + at + report_header;
        report.rssi = static_cast<int8_t>(packet[at + report_header + data_length]);
        handler(report, context);
        at += report_header + data_length + 1;
    }
    return EventResult::handled;
}
