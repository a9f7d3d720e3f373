// The kernel's side of a raw HCI socket, for machines without Bluetooth in
// the kernel. Preloaded into a program that uses the real libbluetooth, it
// takes the place of the two calls that reach the kernel for a device
// (hci_open_dev, hci_close_dev) and of the SOL_HCI socket options; everything
// else (the command and event traffic, poll, read, writev) travels over a
// socketpair whose other end is the simulated controller, run on a thread of
// the program itself so that it shares the socket's filter as the kernel
// would.
//
// Environment:
//   QUORIN_HCI_SCENARIO  scenario file (see hci_scenario.h); none: a
//                        controller with nothing to hear
//   QUORIN_HCI_LOG       file that receives one line per device open and
//                        close, command with its status, filter change and
//                        the figures at close
#include "hci_controller.h"
#include "hci_scenario.h"
#include "hci_sockopt.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Socket option level and names of raw HCI sockets.
constexpr int sol_hci = 0;
constexpr int hci_data_dir = 1;
constexpr int hci_filter_option = 2;
constexpr int hci_time_stamp = 3;

// Flood traffic is made in batches so that commands are still answered.
constexpr unsigned flood_batch = 32;

struct Link {
    int host_fd = -1;
    int controller_fd = -1;
    int wake[2] = {-1, -1};
    pthread_t thread;
    std::atomic<bool> stop{false};
    std::mutex filter_lock;
    HciSocketFilter filter;
    int data_dir = 0;
    int time_stamp = 0;
};

struct Controller {
    Scenario scenario;
    ControllerState state;
    Playback playback;
    PlaybackCounts counts;
    uint64_t filtered = 0;
    uint64_t overflowed = 0;
    int log_fd = -1;
    bool ready = false;
    std::string error;
};

std::mutex open_lock;
Controller *controller = nullptr;  // lives as long as the process
std::atomic<Link *> open_link{nullptr};

const auto loaded_at = std::chrono::steady_clock::now();

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - loaded_at).count();
}

void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *format, ...)
{
    if (controller == nullptr || controller->log_fd < 0)
        return;
    char line[512];
    int used = std::snprintf(line, sizeof line, "%lld ", static_cast<long long>(now_ms()));
    va_list args;
    va_start(args, format);
    used += std::vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
    va_end(args);
    size_t length = std::min(static_cast<size_t>(used), sizeof line - 2);
    line[length++] = '\n';
    const ssize_t written = write(controller->log_fd, line, length);
    (void)written;
}

void log_filter(const HciSocketFilter &f)
{
    log_line("filter type_mask=0x%08x event_mask=0x%08x%08x opcode=0x%04x", f.type_mask, f.event_mask[1],
             f.event_mask[0], f.opcode);
}

Controller *make_controller()
{
    auto *c = new Controller;
    if (const char *log = std::getenv("QUORIN_HCI_LOG"); log != nullptr && log[0] != '\0')
        c->log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char *path = std::getenv("QUORIN_HCI_SCENARIO");
    if (path != nullptr && path[0] != '\0' && load_scenario(path, c->scenario, c->error) != 0)
        return c;
    c->state.failures = c->scenario.failures;
    c->ready = true;
    return c;
}

void wake(Link *l)
{
    const char byte = 1;
    const ssize_t written = write(l->wake[1], &byte, 1);
    (void)written;
}

HciSocketFilter current_filter(Link *l)
{
    std::lock_guard<std::mutex> hold(l->filter_lock);
    return l->filter;
}

// Hands waiting events to the socket in order, through the kernel's filter.
// false while the socket is full and the scenario waits for room.
bool flush(Controller &c, Link &l, std::deque<std::vector<uint8_t>> &queue, bool *host_gone)
{
    while (!queue.empty()) {
        const std::vector<uint8_t> &packet = queue.front();
        if (!filter_passes(current_filter(&l), packet.data(), packet.size())) {
            ++c.filtered;
            queue.pop_front();
            continue;
        }
        if (send(l.controller_fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            const unsigned reports = reports_in(packet);
            c.counts.reports += reports;
            c.counts.events += reports > 0 ? 1 : 0;
            ++c.counts.packets;
            queue.pop_front();
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
            *host_gone = true;
            return false;
        }
        if (!c.scenario.drop_on_overflow || reports_in(packet) == 0)
            return false;
        ++c.overflowed;
        queue.pop_front();
    }
    return true;
}

void take_commands(Controller &c, Link &l, std::deque<std::vector<uint8_t>> &answers, bool *host_gone)
{
    uint8_t packet[300];
    while (true) {
        const ssize_t got = recv(l.controller_fd, packet, sizeof packet, MSG_DONTWAIT);
        if (got == 0) {
            *host_gone = true;
            return;
        }
        if (got < 0)
            return;
        std::string log;
        std::vector<uint8_t> answer = answer_command(c.state, packet, static_cast<size_t>(got), log);
        log_line("%s", log.c_str());
        if (!answer.empty())
            answers.push_back(std::move(answer));
    }
}

void *run_controller(void *argument)
{
    Link &l = *static_cast<Link *>(argument);
    Controller &c = *controller;
    std::deque<std::vector<uint8_t>> answers, reports;
    bool host_gone = false;
    while (!l.stop.load() && !host_gone) {
        const int64_t now = now_ms();
        if (!c.playback.started && c.state.scanning && host_listening(current_filter(&l))) {
            log_line("scenario start");
            due_packets(c.scenario, c.playback, c.state, now, reports);
        }
        int64_t wait = -1;
        if (c.playback.started) {
            wait = due_packets(c.scenario, c.playback, c.state, now, reports);
            if (c.scenario.flood.on && reports.size() < flood_batch)
                flood_packets(c.scenario, c.playback, c.state, now, flood_batch, reports);
        }
        bool room = flush(c, l, answers, &host_gone);
        if (room)
            room = flush(c, l, reports, &host_gone);
        if (host_gone)
            break;
        // More flood traffic is made as soon as the socket has room for it.
        if (room && !reports.empty())
            wait = 0;
        else if (room && c.scenario.flood.on && c.state.scanning && c.playback.started)
            wait = 1;

        struct pollfd fds[2] = {{l.controller_fd, static_cast<short>(POLLIN | (room ? 0 : POLLOUT)), 0},
                                {l.wake[0], POLLIN, 0}};
        const int timeout = wait < 0 ? -1 : static_cast<int>(std::min<int64_t>(wait, 60000));
        if (poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (read(l.wake[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            take_commands(c, l, answers, &host_gone);
            // Scanning stopped: reports not yet handed over are never heard.
            if (!c.state.scanning)
                reports.clear();
        }
    }
    // Commands the host wrote before closing still reach the controller, as
    // they would through the kernel; their answers have nobody to go to.
    if (!host_gone)
        take_commands(c, l, answers, &host_gone);
    return nullptr;
}

void close_link(Link *l)
{
    l->stop.store(true);
    wake(l);
    pthread_join(l->thread, nullptr);
    close(l->controller_fd);
    close(l->wake[0]);
    close(l->wake[1]);
}

} // namespace

extern "C" {

int hci_open_dev(int dev_id)
{
    std::lock_guard<std::mutex> hold(open_lock);
    if (controller == nullptr)
        controller = make_controller();
    if (!controller->ready) {
        std::fprintf(stderr, "hci stand-in: %s\n", controller->error.c_str());
        log_line("scenario error: %s", controller->error.c_str());
        errno = EINVAL;
        return -1;
    }
    if (dev_id != 0) {
        errno = ENODEV;
        return -1;
    }
    if (open_link.load() != nullptr) {
        errno = EBUSY;
        return -1;
    }
    auto *l = new Link;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        delete l;
        return -1;
    }
    if (pipe2(l->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(ends[0]);
        close(ends[1]);
        delete l;
        return -1;
    }
    l->host_fd = ends[0];
    l->controller_fd = ends[1];
    fcntl(l->controller_fd, F_SETFL, fcntl(l->controller_fd, F_GETFL) | O_NONBLOCK);

    // The controller thread must not take the program's signals: a kernel
    // has no thread in the process to absorb them.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int started = pthread_create(&l->thread, nullptr, run_controller, l);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started != 0) {
        close(ends[0]);
        close(ends[1]);
        close(l->wake[0]);
        close(l->wake[1]);
        delete l;
        errno = started;
        return -1;
    }
    pthread_setname_np(l->thread, "hci-controller");
    open_link.store(l);
    log_line("open hci%d", dev_id);
    return l->host_fd;
}

int hci_close_dev(int dd)
{
    std::unique_lock<std::mutex> hold(open_lock);
    Link *l = open_link.load();
    if (l == nullptr || dd != l->host_fd)
        return close(dd);
    open_link.store(nullptr);
    close_link(l);
    const int result = close(l->host_fd);
    delete l;
    const Controller &c = *controller;
    log_line("close hci0");
    log_line("stats reports=%llu events=%llu packets=%llu filtered=%llu overflowed=%llu",
             static_cast<unsigned long long>(c.counts.reports), static_cast<unsigned long long>(c.counts.events),
             static_cast<unsigned long long>(c.counts.packets),
             static_cast<unsigned long long>(c.filtered), static_cast<unsigned long long>(c.overflowed));
    return result;
}

} // extern "C"

int emulated_setsockopt(int fd, int level, int name, const void *value, uint32_t length, bool &handled)
{
    Link *l = open_link.load();
    handled = fd >= 0 && l != nullptr && fd == l->host_fd && level == sol_hci;
    if (!handled)
        return 0;
    if (value == nullptr) {
        errno = EFAULT;
        return -1;
    }
    switch (name) {
    case hci_filter_option: {
        HciSocketFilter filter;
        {
            std::lock_guard<std::mutex> hold(l->filter_lock);
            filter = l->filter;
            std::memcpy(&filter, value, std::min<size_t>(length, sizeof filter));
            l->filter = filter;
        }
        log_filter(filter);
        wake(l);
        return 0;
    }
    case hci_data_dir:
    case hci_time_stamp: {
        int flag = 0;
        std::memcpy(&flag, value, std::min<size_t>(length, sizeof flag));
        (name == hci_data_dir ? l->data_dir : l->time_stamp) = flag;
        return 0;
    }
    default:
        errno = ENOPROTOOPT;
        return -1;
    }
}

int emulated_getsockopt(int fd, int level, int name, void *value, uint32_t *length, bool &handled)
{
    Link *l = open_link.load();
    handled = fd >= 0 && l != nullptr && fd == l->host_fd && level == sol_hci;
    if (!handled)
        return 0;
    if (value == nullptr || length == nullptr) {
        errno = EFAULT;
        return -1;
    }
    switch (name) {
    case hci_filter_option: {
        const HciSocketFilter filter = current_filter(l);
        const uint32_t copied = std::min<uint32_t>(*length, sizeof filter);
        std::memcpy(value, &filter, copied);
        *length = copied;
        return 0;
    }
    case hci_data_dir:
    case hci_time_stamp: {
        const int flag = name == hci_data_dir ? l->data_dir : l->time_stamp;
        const uint32_t copied = std::min<uint32_t>(*length, sizeof flag);
        std::memcpy(value, &flag, copied);
        *length = copied;
        return 0;
    }
    default:
        errno = ENOPROTOOPT;
        return -1;
    }
}
