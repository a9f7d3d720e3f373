#include "btsnoop.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr uint32_t datalink_hci = 1001;     // packet type in the flags
constexpr uint32_t datalink_uart = 1002;    // packet indicator in the data
constexpr uint8_t event_indicator = 0x04;

uint32_t be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

int64_t be64(const uint8_t *p)
{
    return static_cast<int64_t>((uint64_t(be32(p)) << 32) | be32(p + 4));
}

} // namespace

int read_btsnoop_events(const std::string &path, std::vector<CapturedPacket> &events, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return 1;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 16 || std::memcmp(bytes.data(), "btsnoop\0", 8) != 0 || be32(&bytes[8]) != 1) {
        error = path + " is not a btsnoop version 1 file";
        return 1;
    }
    const uint32_t datalink = be32(&bytes[12]);
    if (datalink != datalink_hci && datalink != datalink_uart) {
        error = path + ": datalink " + std::to_string(datalink) + " is not HCI";
        return 1;
    }
    size_t at = 16;
    while (at + 24 <= bytes.size()) {
        const uint32_t included = be32(&bytes[at + 4]);
        const uint32_t flags = be32(&bytes[at + 8]);
        const int64_t when = be64(&bytes[at + 16]);
        at += 24;
        if (included > bytes.size() - at) {
            error = path + ": record runs past the end of the file";
            return 1;
        }
        const uint8_t *data = &bytes[at];
        at += included;
        CapturedPacket captured;
        captured.at_us = when;
        if (datalink == datalink_uart) {
            if (included == 0 || data[0] != event_indicator)
                continue;
            captured.packet.assign(data, data + included);
        } else {
            // Bit 0: received by the host; bit 1: command or event.
            if ((flags & 3u) != 3u)
                continue;
            captured.packet.push_back(event_indicator);
            captured.packet.insert(captured.packet.end(), data, data + included);
        }
        events.push_back(std::move(captured));
    }
    return 0;
}
