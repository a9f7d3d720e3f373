#pragma once
// Reading of btsnoop captures (version 1, datalinks 1001 and 1002): the
// packets a controller sent to its host, with their recorded times.
#include <cstdint>
#include <string>
#include <vector>

struct CapturedPacket {
    int64_t at_us;                // recorded time, microseconds
    std::vector<uint8_t> packet;  // H4 form: packet indicator first
};

// Every event packet (controller to host) of the capture, in order. 0, or 1
// with `error`.
int read_btsnoop_events(const std::string &path, std::vector<CapturedPacket> &events, std::string &error);
