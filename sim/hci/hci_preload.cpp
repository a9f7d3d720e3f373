// The kernel's side of a raw HCI socket, for machines without Bluetooth in
// the kernel. Preloaded into a program that uses the real libbluetooth, it
// takes the place of the two calls that reach the kernel for a device
// (hci_open_dev, hci_close_dev) and of the SOL_HCI socket options; everything
// else (the command and event traffic, poll, read, writev) travels over a
// socketpair whose other end is the simulated controller, run on a thread of
// the program itself so that it shares the socket's filter as the kernel
// would.
//
// The device's life as the kernel sees it: `hciconfig hci0 down` and `up`
// (the stand-in tool tells this library through the control file) reset the
// controller, as the kernel's HCI Reset at every power-on does, and commands
// sent while it is down fail with ENETDOWN. A scenario's "remove" takes hci0
// off the bus: a socket bound to it reports POLLERR and fails its next read
// with EPIPE (the kernel's sk_err on device unregistration), then reads as an
// unbound socket that never gets data, and its writes fail with EBADFD;
// opening hci0 fails with ENODEV until it comes back, down. To catch those
// errors, read, poll and write/writev on the emulated socket are taken over
// too; every other descriptor goes straight to the C library.
//
// Environment:
//   QUORIN_HCI_SCENARIO  scenario file (see hci_scenario.h); none: a
//                        controller with nothing to hear
//   QUORIN_HCI_LOG       file that receives one line per device open and
//                        close, command with its status, filter change,
//                        device state change and the figures at close
//   QUORIN_HCI_CONTROL   file to which the hciconfig stand-in appends one
//                        line per successful "hci0 down|up|reset"; while hci0
//                        is removed, "<file>.absent" exists (the stand-in
//                        then fails as hciconfig does without the device)
//
// A static program cannot have anything preloaded. Built with
// QUORIN_HCI_LINKED, the same definitions are linked into a copy of the
// program instead, where they take the C library's place at link time; the
// C library's work is then the one system call that it makes.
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
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef QUORIN_HCI_LINKED
#include <sys/syscall.h>
#else
#include <dlfcn.h>
#endif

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
    std::atomic<bool> unbound{false};  // its device was unregistered
    int controller_fd = -1;
    int wake[2] = {-1, -1};
    pthread_t thread;
    std::atomic<bool> stop{false};
    std::mutex filter_lock;
    HciSocketFilter filter;
    int data_dir = 0;
    int time_stamp = 0;
};

// hci0 as the kernel keeps it.
struct Device {
    bool present = true;
    bool up = true;
    unsigned resets = 0;       // times the controller was reset (down, removal)
    int64_t started_at = -1;   // clock at scenario time 0, once the host listened
    std::string control_path;  // empty: no stand-in tool to listen to
    off_t control_read = 0;
    std::string partial;       // control text after its last full line
};

struct Controller {
    Device device;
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

// Lock order: open_lock, then device_lock. open_lock serialises opens,
// closes and the device's state changes; device_lock guards the controller
// and device state between them and the controller thread.
std::mutex open_lock;
std::mutex device_lock;
Controller *controller = nullptr;  // lives as long as the process
std::atomic<Link *> open_link{nullptr};

// Links whose device went away, kept until the program closes them.
std::mutex dead_lock;
std::vector<Link *> dead_links;

// What became of a descriptor's device: an error to report once, then a
// socket bound to nothing. Only descriptors of dead links are marked.
constexpr uint8_t fd_normal = 0, fd_error_pending = 1, fd_unbound = 2;
constexpr int tracked_fds = 4096;
std::atomic<uint8_t> fd_states[tracked_fds];
std::atomic<int> marked_fds{0};
std::atomic<bool> device_usable{true};  // present and up

uint8_t fd_state(int fd) { return fd >= 0 && fd < tracked_fds ? fd_states[fd].load() : fd_normal; }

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
    if (const char *control = std::getenv("QUORIN_HCI_CONTROL"); control != nullptr && control[0] != '\0') {
        c->device.control_path = control;
        // Whatever an earlier run left says nothing about this device.
        struct stat info;
        if (stat(control, &info) == 0)
            c->device.control_read = info.st_size;
        unlink((c->device.control_path + ".absent").c_str());
    }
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

// Takes the link off its device: the kernel sets the socket's error and
// wakes its waiters. The one octet sent here only wakes a host blocked in
// poll; the read that reports the error drops it. Called with both locks.
void unbind(Link *l)
{
    l->unbound.store(true);
    if (l->host_fd >= 0 && l->host_fd < tracked_fds) {
        fd_states[l->host_fd].store(fd_error_pending);
        marked_fds.fetch_add(1);
    }
    const uint8_t doorbell = 0;
    const ssize_t sent = send(l->controller_fd, &doorbell, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
    wake(l);
    std::lock_guard<std::mutex> hold(dead_lock);
    dead_links.push_back(l);
}

// One line of the control file, as the stand-in tool writes it.
void apply_control(Controller &c, const std::string &line)
{
    Device &d = c.device;
    const bool down = line == "hci0 down" || line == "hci0 reset";
    const bool up = line == "hci0 up" || line == "hci0 reset";
    if (!d.present)
        return;
    if (down) {
        // Closing the device ends scanning; the HCI Reset of the next
        // power-on clears the rest.
        reset_controller(c.state);
        ++d.resets;
        if (d.up)
            log_line("device hci0 down");
        d.up = false;
    }
    if (up && !d.up) {
        d.up = true;
        log_line("device hci0 up");
    }
}

void read_control(Controller &c)
{
    Device &d = c.device;
    if (d.control_path.empty())
        return;
    const int fd = open(d.control_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char chunk[256];
    ssize_t got;
    while ((got = pread(fd, chunk, sizeof chunk, d.control_read)) > 0) {
        d.control_read += got;
        d.partial.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    size_t newline;
    while ((newline = d.partial.find('\n')) != std::string::npos) {
        apply_control(c, d.partial.substr(0, newline));
        d.partial.erase(0, newline + 1);
    }
}

// Brings the device up to date: the stand-in tool's commands and the
// scenario's removals. Called with both locks held.
void update_device(int64_t now)
{
    Controller &c = *controller;
    Device &d = c.device;
    const unsigned resets = d.resets;
    read_control(c);
    const bool present = d.started_at < 0 || device_present(c.scenario, now - d.started_at);
    const std::string absent_marker = d.control_path + ".absent";
    if (d.present && !present) {
        d.present = false;
        d.up = false;
        reset_controller(c.state);
        ++d.resets;
        log_line("device hci0 removed");
        if (!d.control_path.empty())
            close(open(absent_marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (Link *l = open_link.exchange(nullptr); l != nullptr)
            unbind(l);
    } else if (!d.present && present) {
        // A device that registers again comes up down, at power-on state.
        d.present = true;
        log_line("device hci0 back");
        if (!d.control_path.empty())
            unlink(absent_marker.c_str());
    }
    device_usable.store(d.present && d.up);
    if (d.resets != resets)
        if (Link *l = open_link.load(); l != nullptr)
            wake(l);
}

void update_device_now()
{
    std::lock_guard<std::mutex> hold_open(open_lock);
    std::lock_guard<std::mutex> hold_device(device_lock);
    update_device(now_ms());
}

// Watches the control file and the removal times while no host call does.
void *run_bus(void *)
{
    while (true) {
        update_device_now();
        poll(nullptr, 0, 20);
    }
    return nullptr;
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
    unsigned resets_seen = 0;
    {
        std::lock_guard<std::mutex> hold(device_lock);
        resets_seen = c.device.resets;
    }
    while (!l.stop.load() && !host_gone && !l.unbound.load()) {
        bool room = true;
        int64_t wait = -1;
        {
            std::lock_guard<std::mutex> hold(device_lock);
            if (l.unbound.load())
                break;
            // A reset controller forgets what it had not yet handed over.
            if (c.device.resets != resets_seen) {
                resets_seen = c.device.resets;
                reports.clear();
            }
            const int64_t now = now_ms();
            if (!c.playback.started && c.state.scanning && host_listening(current_filter(&l))) {
                log_line("scenario start");
                c.device.started_at = now;
                due_packets(c.scenario, c.playback, c.state, now, reports);
            }
            if (c.playback.started) {
                wait = due_packets(c.scenario, c.playback, c.state, now, reports);
                if (c.scenario.flood.on && reports.size() < flood_batch)
                    flood_packets(c.scenario, c.playback, c.state, now, flood_batch, reports);
            }
            room = flush(c, l, answers, &host_gone);
            if (room)
                room = flush(c, l, reports, &host_gone);
            if (host_gone)
                break;
            // More flood traffic is made as soon as the socket has room for it.
            if (room && !reports.empty())
                wait = 0;
            else if (room && c.scenario.flood.on && c.state.scanning && c.playback.started)
                wait = 1;
        }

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
            std::lock_guard<std::mutex> hold(device_lock);
            if (l.unbound.load())
                break;
            take_commands(c, l, answers, &host_gone);
            // Scanning stopped: reports not yet handed over are never heard.
            if (!c.state.scanning)
                reports.clear();
        }
    }
    // Commands the host wrote before closing still reach the controller, as
    // they would through the kernel; their answers have nobody to go to.
    std::lock_guard<std::mutex> hold(device_lock);
    if (!host_gone && !l.unbound.load())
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

// The link (open or dead) whose host end is `fd`, or nullptr.
Link *link_for(int fd)
{
    Link *l = open_link.load();
    if (l != nullptr && fd >= 0 && fd == l->host_fd)
        return l;
    if (fd_state(fd) == fd_normal)
        return nullptr;
    std::lock_guard<std::mutex> hold(dead_lock);
    for (Link *dead : dead_links)
        if (dead->host_fd == fd)
            return dead;
    return nullptr;
}

void log_figures()
{
    const Controller &c = *controller;
    log_line("close hci0");
    log_line("stats reports=%llu events=%llu packets=%llu filtered=%llu overflowed=%llu",
             static_cast<unsigned long long>(c.counts.reports), static_cast<unsigned long long>(c.counts.events),
             static_cast<unsigned long long>(c.counts.packets),
             static_cast<unsigned long long>(c.filtered), static_cast<unsigned long long>(c.overflowed));
}

#ifdef QUORIN_HCI_LINKED
ssize_t system_read(int fd, void *buffer, size_t length) { return syscall(SYS_read, fd, buffer, length); }
ssize_t system_write(int fd, const void *buffer, size_t length) { return syscall(SYS_write, fd, buffer, length); }
ssize_t system_writev(int fd, const struct iovec *parts, int count) { return syscall(SYS_writev, fd, parts, count); }
int system_poll(struct pollfd *fds, nfds_t count, int timeout)
{
    return static_cast<int>(syscall(SYS_poll, fds, count, timeout));
}
#define NEXT_DEFINITION(type, name) (&system_##name)
#else
template <typename F> F next_definition(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define NEXT_DEFINITION(type, name) next_definition<type>(#name)
#endif

// The socket error of a dead link, reported once; the octet that woke the
// host and whatever was still queued go with it.
bool take_socket_error(int fd)
{
    if (fd_state(fd) != fd_error_pending)
        return false;
    std::lock_guard<std::mutex> hold(device_lock);
    uint8_t expected = fd_error_pending;
    if (!fd_states[fd].compare_exchange_strong(expected, fd_unbound))
        return false;
    uint8_t drain[300];
    while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    errno = EPIPE;
    return true;
}

// Whether a write to `fd` fails as the kernel fails it: EBADFD on a socket
// whose device went away, ENETDOWN while the device is down.
bool write_refused(int fd)
{
    if (fd_state(fd) != fd_normal) {
        errno = EBADFD;
        return true;
    }
    Link *l = open_link.load();
    if (l == nullptr || fd != l->host_fd)
        return false;
    // The stand-in tool may just have changed the device.
    update_device_now();
    if (l->unbound.load()) {
        errno = EBADFD;
        return true;
    }
    if (!device_usable.load()) {
        errno = ENETDOWN;
        return true;
    }
    return false;
}

// Marks POLLERR on the entries of dead links whose error is pending.
int mark_poll_errors(struct pollfd *fds, nfds_t count, int ready)
{
    if (ready < 0 || marked_fds.load() == 0)
        return ready;
    for (nfds_t i = 0; i < count; ++i) {
        if (fd_state(fds[i].fd) != fd_error_pending)
            continue;
        if (fds[i].revents == 0)
            ++ready;
        fds[i].revents = POLLERR;
    }
    return ready;
}

bool any_error_pending(const struct pollfd *fds, nfds_t count)
{
    if (marked_fds.load() == 0)
        return false;
    for (nfds_t i = 0; i < count; ++i)
        if (fd_state(fds[i].fd) == fd_error_pending)
            return true;
    return false;
}

} // namespace

extern "C" {

int hci_open_dev(int dev_id)
{
    std::lock_guard<std::mutex> hold(open_lock);
    if (controller == nullptr) {
        controller = make_controller();
        if (controller->ready && (!controller->device.control_path.empty() || !controller->scenario.removals.empty())) {
            pthread_t bus;
            sigset_t all, previous;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &previous);
            if (pthread_create(&bus, nullptr, run_bus, nullptr) == 0) {
                pthread_setname_np(bus, "hci-bus");
                pthread_detach(bus);
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
    }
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
    {
        std::lock_guard<std::mutex> hold_device(device_lock);
        update_device(now_ms());
        if (!controller->device.present) {
            log_line("open hci%d failed: no such device", dev_id);
            errno = ENODEV;
            return -1;
        }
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
    if (l != nullptr && dd == l->host_fd) {
        open_link.store(nullptr);
    } else {
        l = nullptr;
        std::lock_guard<std::mutex> hold_dead(dead_lock);
        for (auto it = dead_links.begin(); it != dead_links.end(); ++it) {
            if ((*it)->host_fd == dd) {
                l = *it;
                dead_links.erase(it);
                break;
            }
        }
    }
    if (l == nullptr)
        return close(dd);
    close_link(l);
    if (fd_state(l->host_fd) != fd_normal) {
        fd_states[l->host_fd].store(fd_normal);
        marked_fds.fetch_sub(1);
    }
    const int result = close(l->host_fd);
    delete l;
    log_figures();
    return result;
}

ssize_t read(int fd, void *buffer, size_t length)
{
    static const auto real = NEXT_DEFINITION(ssize_t (*)(int, void *, size_t), read);
    if (take_socket_error(fd))
        return -1;
    return real(fd, buffer, length);
}

#ifndef QUORIN_HCI_LINKED
ssize_t __read_chk(int fd, void *buffer, size_t length, size_t buffer_length)
{
    static const auto real = next_definition<ssize_t (*)(int, void *, size_t, size_t)>("__read_chk");
    if (take_socket_error(fd))
        return -1;
    return real(fd, buffer, length, buffer_length);
}
#endif

int poll(struct pollfd *fds, nfds_t count, int timeout)
{
    static const auto real = NEXT_DEFINITION(int (*)(struct pollfd *, nfds_t, int), poll);
    if (any_error_pending(fds, count))
        timeout = 0;
    return mark_poll_errors(fds, count, real(fds, count, timeout));
}

#ifndef QUORIN_HCI_LINKED
int __poll_chk(struct pollfd *fds, nfds_t count, int timeout, size_t fds_length)
{
    static const auto real = next_definition<int (*)(struct pollfd *, nfds_t, int, size_t)>("__poll_chk");
    if (any_error_pending(fds, count))
        timeout = 0;
    return mark_poll_errors(fds, count, real(fds, count, timeout, fds_length));
}
#endif

ssize_t write(int fd, const void *buffer, size_t length)
{
    static const auto real = NEXT_DEFINITION(ssize_t (*)(int, const void *, size_t), write);
    if (write_refused(fd))
        return -1;
    return real(fd, buffer, length);
}

ssize_t writev(int fd, const struct iovec *parts, int count)
{
    static const auto real = NEXT_DEFINITION(ssize_t (*)(int, const struct iovec *, int), writev);
    if (write_refused(fd))
        return -1;
    return real(fd, parts, count);
}

} // extern "C"

int emulated_setsockopt(int fd, int level, int name, const void *value, uint32_t length, bool &handled)
{
    Link *l = fd >= 0 && level == sol_hci ? link_for(fd) : nullptr;
    handled = l != nullptr;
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
    Link *l = fd >= 0 && level == sol_hci ? link_for(fd) : nullptr;
    handled = l != nullptr;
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
