#pragma once
// Turning one accepted advertising report into rows: the driver's sighting
// and the history row with the vehicle snapshot.
#include "hci_events.h"

#include <ctime>

// 12 upper-case hex digits, most significant octet first, plus terminator.
constexpr size_t address_text_capacity = 13;
// Two hex digits per octet of the longest legacy data, plus terminator.
constexpr size_t payload_text_capacity = 2 * max_adv_data + 1;

void format_address(const uint8_t *address, char (&text)[address_text_capacity]);
void format_payload(const AdvReport &report, char (&text)[payload_text_capacity]);

// Applies the RSSI filter; on a pass records a driver sighting when the
// address is the configured driver's, and inserts the history row stamped
// with `now` (local time) into the open group of rows (store_row). true
// when the report passed the filter, whatever became of the inserts.
bool store_report(const AdvReport &report, time_t now);
