#pragma once
// A status_handler under test on the GPIO board stand-in, and the checks of
// the LED timelines that the board records.
#include "gpio_board.h"
#include "process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

using namespace std::chrono_literals;

constexpr int led_pin = 3;
constexpr int reset_pin = 2;

// One step of a pattern: the level written, then the time until the next write.
struct LedStep {
    int level;
    int64_t ms;
};

const std::vector<LedStep> slow_blink = {{1, 1000}, {0, 1000}};
const std::vector<LedStep> fast_blink = {{1, 100}, {0, 100}};
const std::vector<LedStep> flash = {{0, 1950}, {1, 50}};
const std::vector<LedStep> double_flash = {{0, 1000}, {1, 100}, {0, 100}, {1, 100}, {0, 100}};
const std::vector<LedStep> user_reset = {{0, 1000}, {1, 500}, {0, 500}, {1, 500}, {0, 500}, {1, 500}, {0, 2000}};

// Slack for scheduling on a loaded machine or under emulation, and for the
// board noticing a write, plus 5 % of the step.
inline int64_t tolerance_for(int64_t ms) { return 120 + ms / 20; }

inline std::string timeline(const std::vector<GpioWrite> &writes, size_t from = 0)
{
    std::string out;
    for (size_t i = from; i < writes.size(); ++i)
        out += " " + std::to_string(writes[i].at_ms) + ":" + writes[i].text;
    return out;
}

// Whether `cycles` cycles of `steps` start at writes[first]. The board
// samples a file after the write's notification, so a level that lasts less
// than 150 ms may be sampled after the next write: those levels are not
// compared, their timing is.
inline bool cycles_at(const std::vector<GpioWrite> &writes, size_t first, const std::vector<LedStep> &steps,
                      int cycles)
{
    for (size_t k = 0; k < steps.size() * static_cast<size_t>(cycles); ++k) {
        const size_t i = first + k;
        if (i + 1 >= writes.size())
            return false;
        const LedStep &step = steps[k % steps.size()];
        const int64_t span = writes[i + 1].at_ms - writes[i].at_ms;
        if (span < step.ms - tolerance_for(step.ms) || span > step.ms + tolerance_for(step.ms))
            return false;
        if (step.ms >= 150 && writes[i].text != std::to_string(step.level))
            return false;
    }
    return true;
}

// Finds `cycles` full cycles of `steps` among the writes made at or after
// `from_ms`. The index of the first write of the first cycle, or -1.
inline long find_cycles(const std::vector<GpioWrite> &writes, int64_t from_ms, const std::vector<LedStep> &steps,
                        int cycles)
{
    for (size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].at_ms >= from_ms && cycles_at(writes, i, steps, cycles))
            return static_cast<long>(i);
    }
    return -1;
}

class LedRig {
public:
    // `lines`: what the board's start-up exported before the daemon runs.
    explicit LedRig(const std::vector<int> &lines = {reset_pin, led_pin}) : board_(root_.path())
    {
        gpio_board_layout(root_.path(), lines);
    }
    ~LedRig()
    {
        if (daemon_.running()) {
            daemon_.signal(SIGCONT);
            daemon_.signal(SIGKILL);
            daemon_.wait_exit(10s);
        }
        board_.stop();
    }

    TestRoot &root() { return root_; }
    GpioBoard &board() { return board_; }
    Process &daemon() { return daemon_; }

    // `console_closed`: standard output a pipe whose reader is already gone.
    void start(const std::map<std::string, std::string> &env = {}, bool with_board = true,
               bool console_closed = false)
    {
        if (with_board) {
            ASSERT_EQ(board_.start(), 0);
        }
        ProcessOptions options;
        options.env = env;
        options.stdout_unread = console_closed;
        options.env["QUORIN_ROOT"] = root_.path();
        ASSERT_EQ(daemon_.start(built_program("status_handler"), {"ignored", "arguments"}, options), 0);
    }

    std::vector<GpioWrite> led() const { return board_.writes(led_pin); }

    // Waits for the LED's `count`-th write from now on; its board time.
    int64_t wait_led_writes(size_t count, std::chrono::milliseconds timeout = 20s) const
    {
        const size_t base = led().size();
        if (!eventually([&] { return led().size() >= base + count; }, timeout))
            return -1;
        return led()[base + count - 1].at_ms;
    }

    // Sends `sig` and returns the board time just before it was sent.
    int64_t send(int sig)
    {
        const int64_t at = board_.now_ms();
        daemon_.signal(sig);
        return at;
    }

    // Lets the daemon run for `ms` milliseconds.
    static void run_for(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    TestRoot root_;
    GpioBoard board_;
    Process daemon_;
};
