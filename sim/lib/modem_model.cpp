/*
 * Simulates a modem's power behaviour behind the GPIO board. Writes to the key and reset lines
 * reach the shared state through a board hook, on the board's watcher thread, and either change
 * the power state at once or schedule a change. The model's own thread sleeps until that change is
 * due, applies it and drives the status input; it also counts reads of that input for one of the
 * faults. One mutex guards the power state across both threads, and the board calls made under it
 * take no lock of their own.
 */
#include "modem_model.h"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace {

// The status input is 1 in `on` and `shutting_down`, and 0 in the other three.
enum class Power { off, booting, on, shutting_down, in_reset };

} // namespace

// Shared with the board's write hook, which may outlive the model: the hook
// holds the state and does nothing once `attached` is false.
struct ModemModel::State {
    mutable std::mutex mutex;
    bool attached = true;
    GpioBoard *board = nullptr;
    ModemTimings timings;
    ModemFault fault = ModemFault::none;
    Power power = Power::off;
    bool dead = false;           // never_comes_back: it has gone off once
    int64_t pressed_at = -1;     // board time the key went to 1; -1 while released
    int reset_level = 1;
    int64_t due_at = -1;         // pending change of the status input, board time
    Power due_power = Power::off;
    int reads_before_drop = -1;  // drops_on_ninth_poll: status reads still to come
    std::vector<std::pair<int64_t, int>> changes;
    int inotify_fd = -1;
    int wake_fd = -1;
    std::thread thread;
    bool running = false;

    // The caller holds the mutex, as for the other helpers down to on_reset_edge().
    void set_status(int level)
    {
        board->set_input(modem_status_pin, level);
        changes.emplace_back(board->now_ms(), level);
    }
    // One change can be pending, and a new one replaces it. The eventfd write wakes the model's
    // thread, which may be sleeping with no timeout or with an older one.
    void schedule(int64_t at, Power next)
    {
        due_at = at;
        due_power = next;
        const uint64_t one = 1;
        ssize_t ignored = write(wake_fd, &one, sizeof one);
        (void)ignored;
    }
    void go_off()
    {
        power = Power::off;
        due_at = -1;
        reads_before_drop = -1;
        // Latched: from here on, key presses no longer boot the modem.
        if (fault == ModemFault::never_comes_back)
            dead = true;
        set_status(0);
    }
    // From off, a press of any width boots; from on, it must reach long_press_ms. With that at
    // 500, a press of 499 ms does nothing and one of 500 ms starts the shutdown. Presses while
    // booting, shutting down or in reset are ignored.
    void on_release(int64_t at, int64_t width)
    {
        if (power == Power::off && !dead) {
            power = Power::booting;
            schedule(at + timings.boot_ms, Power::on);
        } else if (power == Power::on && width >= timings.long_press_ms) {
            if (fault == ModemFault::never_powers_off)
                return;
            power = Power::shutting_down;
            // No time is scheduled for this fault. The eighth status read brings the counter to 0
            // and switches off, so the ninth finds 0.
            if (fault == ModemFault::drops_on_ninth_poll)
                reads_before_drop = 8;
            else
                schedule(at + timings.shutdown_ms, Power::off);
        }
    }
    void on_reset_edge(int64_t at, int level)
    {
        // Writing the same level again is no edge and must not restart the reset.
        if (level == reset_level)
            return;
        reset_level = level;
        if (level == 0) {
            if (power == Power::off)
                return;
            // Reset cuts across a boot or shutdown in progress, so the pending change and the read
            // counter are cancelled.
            power = Power::in_reset;
            due_at = -1;
            reads_before_drop = -1;
            set_status(0);
            return;
        }
        if (power != Power::in_reset)
            return;
        if (fault == ModemFault::never_comes_back) {
            go_off();
            return;
        }
        power = Power::booting;
        schedule(at + timings.reset_boot_ms, Power::on);
    }
    void on_write(const GpioWrite &w)
    {
        if (w.file != "value" || w.text.empty())
            return;
        const int level = w.text[0] == '1' ? 1 : 0;
        std::lock_guard<std::mutex> lock(mutex);
        if (!attached)
            return;
        if (w.pin == modem_power_key_pin) {
            // A repeated 1 keeps the first press time, and a 0 without a press is ignored. A 1 at
            // 1000 and a 0 at 1600 give a width of 600.
            if (level == 1 && pressed_at < 0) {
                pressed_at = w.at_ms;
            } else if (level == 0 && pressed_at >= 0) {
                const int64_t width = w.at_ms - pressed_at;
                pressed_at = -1;
                on_release(w.at_ms, width);
            }
        } else if (w.pin == modem_reset_pin) {
            on_reset_edge(w.at_ms, level);
        }
    }
    void on_status_read()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (reads_before_drop > 0 && --reads_before_drop == 0)
            go_off();
    }
    // Applies a due change. Returns how long until the next one (-1: none).
    int next_wait_ms()
    {
        // With a change due at 1500 and the clock at 1200 this returns 300. Applying a change
        // schedules no further one, so -1 is the right answer afterwards.
        std::lock_guard<std::mutex> lock(mutex);
        if (due_at < 0)
            return -1;
        const int64_t now = board->now_ms();
        if (now < due_at)
            return static_cast<int>(due_at - now);
        due_at = -1;
        if (due_power == Power::on) {
            power = Power::on;
            set_status(1);
        } else {
            go_off();
        }
        return -1;
    }
};

ModemModel::ModemModel(GpioBoard &board, int delay_percent, ModemTimings timings)
    : board_(board), state_(std::make_shared<State>())
{
    // A percentage outside 1 to 100 falls back to full delays. Otherwise each time is scaled in
    // whole milliseconds: 2500 at 10 percent is 250.
    if (delay_percent < 1 || delay_percent > 100)
        delay_percent = 100;
    for (int64_t *ms : {&timings.long_press_ms, &timings.boot_ms, &timings.shutdown_ms, &timings.reset_boot_ms})
        *ms = *ms * delay_percent / 100;
    state_->board = &board;
    state_->timings = timings;
}

ModemModel::~ModemModel() { stop(); }

int ModemModel::start(bool powered_on)
{
    State &s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.power = powered_on ? Power::on : Power::off;
        s.set_status(powered_on ? 1 : 0);
    }
    s.inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The status line must already be laid out on the board, or the watch cannot be added and
    // start fails.
    const std::string dir = board_.root() + "/sys/class/gpio/gpio" + std::to_string(modem_status_pin);
    // Reads of the status input show up as closes without writing.
    if (s.inotify_fd < 0 || s.wake_fd < 0 || inotify_add_watch(s.inotify_fd, dir.c_str(), IN_CLOSE_NOWRITE) < 0)
        return 1;
    // The hook holds its own reference to the state and not to the model, so the board can still
    // call it after the model is gone.
    std::shared_ptr<State> shared = state_;
    board_.on_write([shared](const GpioWrite &w) { shared->on_write(w); });
    s.running = true;
    s.thread = std::thread(&ModemModel::run, this);
    return 0;
}

void ModemModel::stop()
{
    State &s = *state_;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Cleared under the mutex, so a hook call in progress finishes first and later ones return
        // early. None can then write to the eventfd closed below.
        s.attached = false;
    }
    if (s.running) {
        s.running = false;
        const uint64_t one = 1;
        ssize_t ignored = write(s.wake_fd, &one, sizeof one);
        (void)ignored;
        s.thread.join();
    }
    for (int *fd : {&s.inotify_fd, &s.wake_fd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void ModemModel::run()
{
    State &s = *state_;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        // If a change is scheduled after this but before the poll, the eventfd is already readable
        // and the poll returns at once, so the new time is not missed.
        const int wait_ms = s.next_wait_ms();
        struct pollfd fds[2] = {{s.inotify_fd, POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR)
            return;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (!s.attached)
                return;
        }
        if (fds[1].revents != 0) {
            uint64_t count = 0;
            // Reading resets the eventfd; otherwise each later poll would return immediately.
            ssize_t ignored = read(s.wake_fd, &count, sizeof count);
            (void)ignored;
        }
        if (fds[0].revents == 0)
            continue;
        const ssize_t n = read(s.inotify_fd, buf, sizeof buf);
        for (ssize_t off = 0; off < n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buf + off);
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            // The watch covers the whole line directory, so reads of its other files are filtered
            // out.
            if (event->len > 0 && std::string(event->name) == "value")
                s.on_status_read();
        }
    }
}

void ModemModel::set_fault(ModemFault fault)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A shutdown already under way keeps its schedule; the new fault counts from the next point
    // that checks it.
    state_->fault = fault;
}

bool ModemModel::is_on() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A modem shutting down still counts as on, in step with the status input; a booting one does
    // not.
    return state_->power == Power::on || state_->power == Power::shutting_down;
}

std::vector<std::pair<int64_t, int>> ModemModel::status_changes() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->changes;
}
