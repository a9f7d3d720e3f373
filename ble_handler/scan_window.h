#pragma once
// One listening window of the scan cycle: reads the controller's events for
// a number of seconds and stores the first accepted report of each device.
#include "hci_events.h"

#include <cstdint>
#include <vector>

struct DeviceAddress {
    uint8_t octets[6];
};

// Addresses handled in the current window; empty at the start of each.
using SeenList = std::vector<DeviceAddress>;

// 0 when all six octets are equal, 1 otherwise.
int same_address(const uint8_t *a, const uint8_t *b);

// Stores the report unless its device was already handled in this window;
// a report that the RSSI filter drops is not remembered.
void handle_report(const AdvReport &report, SeenList &seen_list, int sensor);

// Handles one packet read from the controller's socket: every report of an
// advertising report event in turn. 0 to keep listening, 1 when the packet
// is an LE Meta event of another kind, which ends the window.
int handle_event_packet(const uint8_t *packet, size_t length, SeenList &seen_list, int sensor);

// Listens on `device` for `duration` seconds (whatever the traffic), or
// until a wait is interrupted, a non-advertising LE Meta event arrives or a
// shutdown is requested: 0. When the socket fails (a read error other than
// EINTR/EAGAIN, or its end), prints "Cannot read from device" and the
// system's error text and returns 1; the device is then of no further use.
int scan_window(int device, uint16_t duration, int sensor);
