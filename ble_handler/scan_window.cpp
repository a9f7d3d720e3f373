#include "scan_window.h"

#include "console.h"
#include "report_store.h"
#include "scanner_state.h"
#include "sensor_db.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

int same_address(const uint8_t *a, const uint8_t *b)
{
    return std::memcmp(a, b, 6) == 0 ? 0 : 1;
}

void handle_report(const AdvReport &report, SeenList &seen_list, int sensor)
{
    (void)sensor;
    for (const DeviceAddress &seen : seen_list)
        if (same_address(seen.octets, report.address) == 0)
            return;
    if (!store_report(report, std::time(nullptr)))
        return;
    DeviceAddress address;
    std::memcpy(address.octets, report.address, sizeof address.octets);
    seen_list.push_back(address);
}

namespace {

struct WindowContext {
    SeenList *seen_list;
    int sensor;
};

void on_report(const AdvReport &report, void *context)
{
    auto *window = static_cast<WindowContext *>(context);
    handle_report(report, *window->seen_list, window->sensor);
}

} // namespace

int handle_event_packet(const uint8_t *packet, size_t length, SeenList &seen_list, int sensor)
{
    WindowContext context = {&seen_list, sensor};
    return walk_advertising_event(packet, length, on_report, &context) == EventResult::not_advertising ? 1 : 0;
}

int scan_window(int device, uint16_t duration, int sensor)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(duration);
    SeenList seen_list;
    uint8_t packet[hci_packet_capacity];
    while (true) {
        // The end time holds whatever the traffic: under a flood the socket
        // is never quiet, and a window that waited for a pause would hold
        // up the size check, the pruning and the cycle's rhythm for good.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            break;
        // A long window commits its rows as they fall due, not only at its end.
        int64_t wait = left;
        const int64_t commit_in = commit_due_in_ms();
        if (commit_in == 0) {
            commit_rows();
            continue;
        }
        if (commit_in > 0 && commit_in < wait)
            wait = commit_in;
        struct pollfd waits[2] = {{device, POLLIN, 0}, {shutdown_fd(), POLLIN, 0}};
        const int ready = poll(waits, 2, static_cast<int>(wait));
        if (ready == 0 && wait < left)
            continue;
        // An interrupting signal or the timeout ends the window.
        if (ready <= 0)
            break;
        if (waits[1].revents != 0)
            break;
        const ssize_t got = read(device, packet, sizeof packet);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (got <= 0) {
            const int err = got < 0 ? errno : EPIPE;
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot read from device\n\r", sensor);
            con_printf("QUORIN_ERROR : SENSOR%d : Error = %s\n\r", sensor, std::strerror(err));
            return 1;
        }
        if (handle_event_packet(packet, static_cast<size_t>(got), seen_list, sensor) != 0)
            break;
        if (quit_flag.load())
            break;
    }
    return 0;
}
