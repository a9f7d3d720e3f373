#pragma once
// A modem_handler under test: its own root with the modem lines laid out, the
// board and modem stand-ins, stand-in ifup/ifconfig/ping on PATH and a
// stand-in system manager that records the signals it receives. The test
// process itself stands in for the manager, since the daemon signals only
// its parent; a separate recorder plays a manager that is not the parent.
#include "gpio_board.h"
#include "modem_model.h"
#include "process.h"
#include "signal_log.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

// The log that the test process, as the daemon's parent, records the
// link-up signal in, as sim/signal_recorder does ("<ms> SIGTSTP").
inline std::atomic<int> parent_manager_log{-1};

inline void record_link_up(int)
{
    const int saved = errno;
    const int fd = parent_manager_log;
    if (fd >= 0) {
        struct timespec now = {0, 0};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
        char line[32];
        size_t at = sizeof line;
        const char name[] = " SIGTSTP\n";
        at -= sizeof name - 1;
        std::memcpy(line + at, name, sizeof name - 1);
        do {
            line[--at] = static_cast<char>('0' + ms % 10);
            ms /= 10;
        } while (ms > 0);
        ssize_t ignored = write(fd, line + at, sizeof line - at);
        (void)ignored;
    }
    errno = saved;
}

// Interface listing in which grep finds the cellular device.
constexpr const char *interface_listing =
    "3g-GSM    Link encap:Point-to-Point Protocol\n          inet addr:10.64.64.64  P-t-P:10.64.64.64\n";
constexpr const char *listing_without_modem = "lo        Link encap:Local Loopback\n";

// One call of a stand-in tool, on the board's clock.
struct ToolCall {
    int64_t at_ms;
    std::string call;  // "<name> <args>"
};

// A press of the power key or a pulse of the reset line, from the board's records.
struct Pulse {
    char kind;         // 'S' short press, 'L' long press, 'R' reset pulse
    int64_t start_ms;  // key pressed / reset pulled low
    int64_t end_ms;    // released / back high
};

class ModemRig {
public:
    // `percent` shortens the daemon's fixed delays and the modem's timings alike.
    explicit ModemRig(int percent) : percent_(percent), board_(root_.path())
    {
        gpio_board_layout(root_.path(), {0, 1, 19});
        for (const char *tool : {"ifup", "ifconfig", "ping"})
            root_.install_tool(tool);
        root_.set_tool_output("ifconfig", interface_listing);
        model_.reset(new ModemModel(board_, percent));
    }

    TestRoot &root() { return root_; }
    GpioBoard &board() { return board_; }
    ModemModel &model() { return *model_; }
    Process &daemon() { return daemon_; }
    int percent() const { return percent_; }
    std::string manager_log() const { return root_.path() + "/manager.log"; }
    // The next start gives the daemon a console whose reader has gone.
    void close_console() { console_closed_ = true; }
    pid_t manager_pid() const { return manager_.pid() > 0 ? manager_.pid() : getpid(); }
    int64_t scaled(int64_t ms) const { return ms * percent_ / 100; }

    // Starts the board, the modem (on or off), the stand-in manager and the
    // daemon with the manager's pid (in hexadecimal with `hex_pid`). The
    // manager is the daemon's parent unless `manager_is_parent` is false.
    void start(bool modem_on, ModemFault fault = ModemFault::none, bool hex_pid = false,
               bool manager_is_parent = true)
    {
        // Nothing may ever reach a real host: the stand-in must shadow ping.
        ASSERT_TRUE(file_exists(root_.bin() + "/ping"));
        ASSERT_EQ(board_.start(), 0);
        model_->set_fault(fault);
        ASSERT_EQ(model_->start(modem_on), 0);
        pid_t manager = getpid();
        if (manager_is_parent) {
            parent_log_ = open(manager_log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            ASSERT_GE(parent_log_, 0);
            parent_manager_log = parent_log_;
            // Stays in place after the rig: a late signal must not stop the test.
            struct sigaction recording = {};
            recording.sa_handler = record_link_up;
            recording.sa_flags = SA_RESTART;
            sigemptyset(&recording.sa_mask);
            ASSERT_EQ(sigaction(SIGTSTP, &recording, nullptr), 0);
        } else {
            ASSERT_EQ(manager_.start(built_program("sim/signal_recorder/signal_recorder"), {manager_log()}), 0);
            ASSERT_TRUE(manager_.wait_for_output("ready", 20s));
            manager = manager_.pid();
        }
        char pid_text[24];
        std::snprintf(pid_text, sizeof pid_text, hex_pid ? "0x%x" : "%d", static_cast<int>(manager));
        ProcessOptions options;
        options.env["QUORIN_ROOT"] = root_.path();
        options.env["QUORIN_DELAY_PERCENT"] = std::to_string(percent_);
        options.stdout_unread = console_closed_;
        options.path_prefix = {root_.bin()};
        wall_offset_ms_ = wall_ms() - board_.now_ms();
        ASSERT_EQ(daemon_.start(built_program("modem_handler"), {pid_text}, options), 0);
    }

    ~ModemRig()
    {
        if (daemon_.running()) {
            daemon_.signal(SIGTERM);
            daemon_.wait_exit(10s);
        }
        if (parent_log_ >= 0) {
            parent_manager_log = -1;
            close(parent_log_);
        }
        if (manager_.pid() > 0) {
            manager_.signal(SIGTERM);
            manager_.wait_exit(5s);
        }
        model_->stop();
        board_.stop();
    }

    std::vector<std::string> signals_received() const { return recorded_signal_names(manager_log()); }

    std::vector<ToolCall> calls(const std::string &name = "") const
    {
        std::vector<ToolCall> out;
        std::istringstream log(read_file(root_.path() + "/tools/calls.log"));
        std::string line;
        while (std::getline(log, line)) {
            const size_t space = line.find(' ');
            if (space == std::string::npos)
                continue;
            const std::string call = line.substr(space + 1);
            if (!name.empty() && call.compare(0, name.size(), name) != 0)
                continue;
            const int64_t at = static_cast<int64_t>(std::stod(line.substr(0, space)) * 1000.0) - wall_offset_ms_;
            out.push_back({at, call});
        }
        return out;
    }
    size_t count_calls(const std::string &name) const { return calls(name).size(); }

    bool wait_calls(const std::string &name, size_t count, std::chrono::milliseconds timeout) const
    {
        return eventually([&] { return count_calls(name) >= count; }, timeout);
    }

    // Presses of the power key (classified by length) and reset pulses, in order.
    std::vector<Pulse> pulses() const
    {
        std::vector<Pulse> out;
        int64_t pressed = -1, pulled = -1;
        for (const GpioWrite &w : board_.writes()) {
            if (w.file != "value" || w.text.empty())
                continue;
            const bool high = w.text[0] == '1';
            if (w.pin == 1 && high && pressed < 0) {
                pressed = w.at_ms;
            } else if (w.pin == 1 && !high && pressed >= 0) {
                // 180 ms and 1 s presses, told apart halfway in between.
                out.push_back({w.at_ms - pressed >= scaled(590) ? 'L' : 'S', pressed, w.at_ms});
                pressed = -1;
            } else if (w.pin == 0 && !high && pulled < 0) {
                pulled = w.at_ms;
            } else if (w.pin == 0 && high && pulled >= 0) {
                out.push_back({'R', pulled, w.at_ms});
                pulled = -1;
            }
        }
        return out;
    }
    std::string pulse_kinds() const
    {
        std::string kinds;
        for (const Pulse &p : pulses())
            kinds += p.kind;
        return kinds;
    }
    bool wait_pulses(size_t count, std::chrono::milliseconds timeout) const
    {
        return eventually([&] { return pulses().size() >= count; }, timeout);
    }

private:
    static int64_t wall_ms()
    {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    }

    int percent_;
    TestRoot root_;
    GpioBoard board_;
    std::unique_ptr<ModemModel> model_;
    Process manager_;
    int parent_log_ = -1;
    bool console_closed_ = false;
    Process daemon_;
    int64_t wall_offset_ms_ = 0;
};

// |actual - expected| within a tolerance fit for a loaded machine: a fixed
// slack for scheduling and the board's notification, plus a share of the
// expected span (10 % unless given).
inline ::testing::AssertionResult spaced(int64_t actual, int64_t expected, int64_t slack_ms = 120,
                                         int64_t share_percent = 10)
{
    const int64_t tolerance = slack_ms + expected * share_percent / 100;
    if (actual >= expected - tolerance && actual <= expected + tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " ms, expected " << expected << " +- " << tolerance << " ms";
}

constexpr int scaled_percent = 20;

// Generous bounds for a few passes: the shortened delays plus start-up under load.
constexpr auto pass_timeout = 90s;

// Fixture of the tests that run with the delays shortened to a fifth.
class ModemLink : public ::testing::Test {
protected:
    int64_t ms(int64_t full_length) const { return rig.scaled(full_length); }
    // Lets a few watch intervals (2 s at full length) go by.
    void let_watch_run(int intervals) const
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms(2000) * intervals));
    }
    ModemRig rig{scaled_percent};
};
