#pragma once
// A modem_handler under test: its own root with the modem lines laid out, the
// board and modem stand-ins, stand-in ifup/ifconfig/ping on PATH and a
// stand-in system manager that records the signals it receives.
#include "gpio_board.h"
#include "modem_model.h"
#include "process.h"
#include "signal_log.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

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
    int64_t scaled(int64_t ms) const { return ms * percent_ / 100; }

    // Starts the board, the modem (on or off), the stand-in manager and the
    // daemon with the manager's pid (in hexadecimal with `hex_pid`).
    void start(bool modem_on, ModemFault fault = ModemFault::none, bool hex_pid = false)
    {
        // Nothing may ever reach a real host: the stand-in must shadow ping.
        ASSERT_TRUE(file_exists(root_.bin() + "/ping"));
        ASSERT_EQ(board_.start(), 0);
        model_->set_fault(fault);
        ASSERT_EQ(model_->start(modem_on), 0);
        ASSERT_EQ(manager_.start(built_program("sim/signal_recorder/signal_recorder"), {manager_log()}), 0);
        ASSERT_TRUE(manager_.wait_for_output("ready", 20s));
        char pid_text[24];
        std::snprintf(pid_text, sizeof pid_text, hex_pid ? "0x%x" : "%d", static_cast<int>(manager_.pid()));
        ProcessOptions options;
        options.env["QUORIN_ROOT"] = root_.path();
        options.env["QUORIN_DELAY_PERCENT"] = std::to_string(percent_);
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
        manager_.signal(SIGTERM);
        manager_.wait_exit(5s);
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
