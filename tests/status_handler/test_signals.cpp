// status_handler's reactions: messages with their time of receipt, the
// user-reset pattern, stopping, signals it leaves alone, and failing lines.
#include "led_rig.h"

#include <ctime>
#include <fstream>
#include <sstream>

namespace {

// A zone far from the machine's: the messages must carry local time.
constexpr const char *zone = "QRN-5:30";
constexpr int64_t zone_offset_s = 5 * 3600 + 30 * 60;

std::string stamp(time_t t)
{
    t += zone_offset_s;
    struct tm utc;
    gmtime_r(&t, &utc);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S.000", &utc);
    return text;
}

// Whether `line` is `prefix` followed by a time stamp of a second in [from, to].
bool stamped(const std::string &line, const std::string &prefix, time_t from, time_t to)
{
    for (time_t t = from; t <= to; ++t) {
        if (line == prefix + stamp(t) + "\n\r")
            return true;
    }
    return false;
}

std::vector<std::string> lines_of(const std::string &out)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
        // Formatted lines end "\n\r": the carriage return belongs to the line before.
        size_t stop = end + 1;
        if (stop < out.size() && out[stop] == '\r')
            ++stop;
        lines.push_back(out.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

TEST(LedSignals, MessagesCarryTheTimeOfReceipt)
{
    LedRig rig;
    rig.start({{"TZ", zone}});
    ASSERT_NE(rig.wait_led_writes(2), -1);
    const struct {
        int sig;
        const char *prefix;  // nullptr: no message
    } sent[] = {
        {SIGPIPE, "BLE Failure at "}, {SIGUSR2, nullptr}, {SIGTSTP, "Update Firmware at "},
        {SIGUSR1, nullptr},           {SIGTTOU, "User triggered Reset at "},
    };
    std::vector<std::pair<time_t, time_t>> windows;
    for (const auto &s : sent) {
        const time_t before = time(nullptr);
        const size_t lines_before = lines_of(rig.daemon().output()).size();
        rig.send(s.sig);
        if (s.prefix != nullptr) {
            ASSERT_TRUE(eventually([&] { return lines_of(rig.daemon().output()).size() > lines_before; }, 10s));
            windows.emplace_back(before, time(nullptr));
        } else {
            LedRig::run_for(300);
            EXPECT_EQ(lines_of(rig.daemon().output()).size(), lines_before) << s.sig;
        }
    }
    const auto lines = lines_of(rig.daemon().output());
    ASSERT_EQ(lines.size(), 3u) << rig.daemon().output();
    EXPECT_TRUE(stamped(lines[0], "BLE Failure at ", windows[0].first, windows[0].second)) << lines[0];
    EXPECT_TRUE(stamped(lines[1], "Update Firmware at ", windows[1].first, windows[1].second)) << lines[1];
    EXPECT_TRUE(stamped(lines[2], "User triggered Reset at ", windows[2].first, windows[2].second)) << lines[2];
}

TEST(LedSignals, UserResetPlaysOnLineTwoWhileTheLedHolds)
{
    LedRig rig;
    rig.start();
    ASSERT_NE(rig.wait_led_writes(2), -1);
    const int64_t sent = rig.send(SIGTTOU);
    ASSERT_TRUE(eventually([&] { return rig.board().writes(reset_pin).size() >= 1; }, 10s));
    // Other signals meanwhile are answered at once but do not shorten the pattern.
    LedRig::run_for(1500);
    rig.send(SIGPIPE);
    EXPECT_TRUE(rig.daemon().wait_for_output("BLE Failure at ", 1000ms)) << "reported while the pattern plays";
    ASSERT_TRUE(eventually([&] { return rig.board().writes(reset_pin).size() >= 7; }, 20s));
    const int64_t led_writes_after_reset = rig.wait_led_writes(4);
    ASSERT_NE(led_writes_after_reset, -1);

    const auto reset = rig.board().writes(reset_pin);
    EXPECT_LE(reset[0].at_ms - sent, 250) << "the pattern starts at once";
    ASSERT_EQ(reset.size(), 7u) << timeline(reset);
    // The last step's 2 s runs until the LED pattern resumes.
    auto steps = reset;
    const auto led = rig.led();
    size_t resumed = 0;
    while (resumed < led.size() && led[resumed].at_ms <= reset.back().at_ms)
        ++resumed;
    ASSERT_LT(resumed, led.size());
    steps.push_back(led[resumed]);
    EXPECT_TRUE(cycles_at(steps, 0, user_reset, 1)) << timeline(steps);
    // No LED write while the pattern played: the LED kept its level.
    EXPECT_TRUE(resumed == 0 || led[resumed - 1].at_ms < reset[0].at_ms) << timeline(led);
    // Then the blink goes on (fast now, after SIGPIPE).
    EXPECT_NE(find_cycles(led, led[resumed].at_ms, fast_blink, 1), -1) << timeline(led);
}

// A burst of SIGTTOU while a user reset plays asks for one more pattern,
// never one each; a stop meanwhile drops even that one.
TEST(LedSignals, ResetsAskedForDuringAResetQueueOneMore)
{
    const struct {
        const char *name;
        bool stop;
        size_t reset_writes;  // seven per pattern
    } cases[] = {{"burst", false, 14}, {"burst, then a stop", true, 7}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LedRig rig;
        rig.start();
        ASSERT_NE(rig.wait_led_writes(2), -1);
        rig.send(SIGTTOU);
        ASSERT_TRUE(eventually([&] { return rig.board().writes(reset_pin).size() >= 2; }, 10s));
        for (int i = 0; i < 5; ++i) {
            rig.send(SIGTTOU);
            LedRig::run_for(100);
        }
        if (c.stop) {
            rig.send(SIGTERM);
            EXPECT_EQ(rig.daemon().wait_exit(15s), 0) << "stops once the pattern in progress has ended";
        } else {
            ASSERT_TRUE(eventually([&] { return rig.board().writes(reset_pin).size() >= c.reset_writes; }, 20s))
                << timeline(rig.board().writes(reset_pin));
            EXPECT_NE(rig.wait_led_writes(2, 10s), -1) << "the LED resumes after the second pattern";
        }
        EXPECT_EQ(rig.board().writes(reset_pin).size(), c.reset_writes) << timeline(rig.board().writes(reset_pin));
        EXPECT_EQ(rig.daemon().count_output("User triggered Reset at "), 6) << "every signal is still reported";
    }
}

TEST(LedSignals, UserResetWithoutItsLineStillTakesItsTime)
{
    LedRig rig({led_pin});
    rig.start();
    ASSERT_NE(rig.wait_led_writes(2), -1);
    const int64_t sent = rig.send(SIGTTOU);
    const std::string failure = "QUORIN_ERROR : Failed to open gpio value for writing for GPIO 2\n\r";
    ASSERT_TRUE(rig.daemon().wait_for_output(failure, 20s, 7));
    ASSERT_NE(rig.wait_led_writes(1), -1);
    LedRig::run_for(300);
    EXPECT_EQ(rig.daemon().count_output(failure), 7);
    const auto led = rig.led();
    size_t first_after = 0;
    while (first_after < led.size() && led[first_after].at_ms <= sent)
        ++first_after;
    ASSERT_LT(first_after, led.size());
    const int64_t paused = led[first_after].at_ms - sent;
    EXPECT_GE(paused, 5500 - tolerance_for(5500)) << timeline(led);
    EXPECT_LE(paused, 5500 + tolerance_for(5500)) << timeline(led);
}

// SIGTERM or SIGINT in the long dark step of the flash: the message at once,
// the rest of the cycle (50 ms lit), the LED off, then the exit.
class LedStop : public ::testing::TestWithParam<int> {};

TEST_P(LedStop, FinishesTheFlashCycleThenSwitchesOff)
{
    LedRig rig;
    rig.start();
    ASSERT_NE(rig.wait_led_writes(1), -1);
    const int64_t selected = rig.send(SIGUSR2);
    ASSERT_TRUE(eventually([&] { return find_cycles(rig.led(), selected, flash, 1) != -1; }, 20s));
    // Wait for the dark step to begin and be well under way.
    ASSERT_TRUE(eventually([&] { return rig.led().back().text == "0"; }, 10s));
    const size_t before = rig.led().size();
    LedRig::run_for(400);
    ASSERT_EQ(rig.led().size(), before) << "still within the 1.95 s dark step";
    const int64_t sent = rig.send(GetParam());
    EXPECT_TRUE(rig.daemon().wait_for_output("Recieved SIGINT/SIGTERM \n\r", 1000ms));
    EXPECT_EQ(rig.daemon().wait_exit(20s), 0);
    EXPECT_TRUE(eventually([&] { return rig.led().size() >= before + 2; }, 2s));
    const auto led = rig.led();
    ASSERT_EQ(led.size(), before + 2) << timeline(led);
    EXPECT_LE(led[before].at_ms - sent, 250) << "the dark step ends at once" << timeline(led);
    EXPECT_TRUE(cycles_at(led, before, {{1, 50}}, 1)) << timeline(led);
    EXPECT_EQ(read_file(rig.root().at("/sys/class/gpio/gpio3/value")), "0");
    EXPECT_EQ(rig.daemon().output(), "Recieved SIGINT/SIGTERM \n\rExiting Program\n\r");
}

INSTANTIATE_TEST_SUITE_P(Signals, LedStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

TEST(LedSignals, SigttinKeepsItsDefaultAction)
{
    LedRig rig;
    rig.start();
    ASSERT_NE(rig.wait_led_writes(1), -1);
    rig.send(SIGTTIN);
    EXPECT_TRUE(eventually([&] { return process_state(rig.daemon().pid()) == 'T'; }, 10s))
        << "stopped, as the default action does";
    const size_t writes = rig.led().size();
    LedRig::run_for(1500);
    EXPECT_EQ(rig.led().size(), writes);
    rig.send(SIGCONT);
    EXPECT_NE(rig.wait_led_writes(1), -1) << "goes on once continued";
    EXPECT_EQ(rig.daemon().output(), "");
}

TEST(LedSignals, FailingWritesKeepTheRhythm)
{
    LedRig rig;
    rig.start();
    ASSERT_NE(rig.wait_led_writes(3), -1);
    const int64_t last_good = rig.led().back().at_ms;
    rig.board().break_line(led_pin, true);
    const std::string failure = "QUORIN_ERROR : Failed to open gpio value for writing for GPIO 3\n\r";
    ASSERT_TRUE(rig.daemon().wait_for_output(failure, 10s, 3));
    rig.board().break_line(led_pin, false);
    const int64_t resumed = rig.wait_led_writes(1);
    ASSERT_NE(resumed, -1);
    // Still a write every second, in the phase it had before the failures.
    const int failed = rig.daemon().count_output(failure);
    EXPECT_GE(failed, 3);
    const int64_t span = resumed - last_good;
    EXPECT_NEAR(static_cast<double>(span), 1000.0 * (failed + 1), static_cast<double>(tolerance_for(span)))
        << failed << " failed writes";
}

// A console whose reader has gone (a log pipe that closed): the daemon's own
// failed writes are no BLE failures and do not keep it from its patterns or
// its stop, while a SIGPIPE from outside still is one.
TEST(LedSignals, ClosedConsoleKeepsPatternsAndStop)
{
    LedRig rig;
    rig.start({}, true, true);
    ASSERT_NE(rig.wait_led_writes(2), -1);
    const int64_t failure = rig.send(SIGPIPE);
    EXPECT_TRUE(eventually([&] { return find_cycles(rig.led(), failure, fast_blink, 3) != -1; }, 10s))
        << timeline(rig.led());
    // Its message cannot be written either; that must not turn it into a fast blink.
    const int64_t update = rig.send(SIGTSTP);
    EXPECT_TRUE(eventually([&] { return find_cycles(rig.led(), update, double_flash, 2) != -1; }, 15s))
        << timeline(rig.led());
    const int64_t back = rig.send(SIGUSR1);
    EXPECT_TRUE(eventually([&] { return find_cycles(rig.led(), back, slow_blink, 1) != -1; }, 15s))
        << timeline(rig.led());
    rig.send(SIGTERM);
    EXPECT_EQ(rig.daemon().wait_exit(10s), 0);
    EXPECT_EQ(read_file(rig.root().at("/sys/class/gpio/gpio3/value")), "0");
}

} // namespace
