#pragma once
// IPv4 address of the cellular interface, read once at start-up.

// At most 19 characters; empty when the interface has no address.
extern char device_ip[20];

// Runs the ifconfig pipeline and keeps the first word of its output.
void read_device_ip();
