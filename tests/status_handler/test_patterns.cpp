// status_handler's LED patterns as the board records them: start-up, the
// pattern each signal selects, and when a change takes effect.
#include "led_rig.h"

#include <sstream>

namespace {

TEST(LedStart, PreparesTheLineThenBlinksSlowly)
{
    LedRig rig;
    rig.start();
    ASSERT_NE(rig.wait_led_writes(7), -1);
    const auto setup = rig.board().writes();
    ASSERT_GE(setup.size(), 3u);
    EXPECT_EQ(setup[0].file + " " + setup[0].text, "direction out");
    EXPECT_EQ(setup[1].file + " " + setup[1].text, "active_low 1");
    EXPECT_EQ(setup[2].file, "value");
    const auto led = rig.led();
    // The LED goes off, then lights at once for the first second. The board
    // samples a value after the write's notification, so the brief "off" is
    // seen in its timing only.
    EXPECT_TRUE(cycles_at(led, 1, slow_blink, 2)) << timeline(led);
    EXPECT_LE(led[1].at_ms - led[0].at_ms, 150) << timeline(led);
    EXPECT_EQ(rig.daemon().output(), "") << "an exported line is used as it is";
}

TEST(LedStart, ExportsTheLineWhenItIsMissing)
{
    // Nothing plays the kernel here: the export is seen in the file it writes.
    LedRig rig(std::vector<int>{});
    rig.start({}, false);
    ASSERT_TRUE(rig.daemon().wait_for_output("QUORIN_ERROR : Failed to open gpio direction file for GPIO 3\n\r", 20s));
    EXPECT_EQ(read_file(rig.root().at("/sys/class/gpio/export")), "3");
    // Start-up goes on; the pattern keeps trying the line.
    EXPECT_TRUE(rig.daemon().wait_for_output("QUORIN_ERROR : Failed to open gpio value for writing for GPIO 3\n\r",
                                             20s, 3));
    EXPECT_TRUE(rig.daemon().running());
}

TEST(LedStart, PresentLineIsNotExportedAgain)
{
    LedRig rig;
    // Without an export file an attempt would show as an error line.
    std::remove(rig.root().at("/sys/class/gpio/export").c_str());
    rig.start({}, false);
    LedRig::run_for(1500);
    rig.send(SIGTERM);
    EXPECT_EQ(rig.daemon().wait_exit(20s), 0);
    EXPECT_EQ(rig.daemon().output(), "Recieved SIGINT/SIGTERM \n\rExiting Program\n\r");
}

// A tour of the states: every signal selects its pattern from the end of the
// cycle in progress, and SIGUSR1 brings back the slow blink from each.
TEST(LedPatterns, EachSignalSelectsItsPattern)
{
    LedRig rig;
    rig.start();
    ASSERT_NE(rig.wait_led_writes(3), -1);
    const struct {
        int sig;
        const char *name;
        const std::vector<LedStep> &steps;
        int cycles;
    } tour[] = {
        {SIGPIPE, "fast blink", fast_blink, 8},  {SIGUSR1, "slow blink", slow_blink, 1},
        {SIGUSR2, "flash", flash, 2},            {SIGUSR1, "slow blink", slow_blink, 1},
        {SIGTSTP, "double flash", double_flash, 2}, {SIGPIPE, "fast blink", fast_blink, 8},
        {SIGTSTP, "double flash", double_flash, 2}, {SIGUSR1, "slow blink", slow_blink, 2},
    };
    for (const auto &stop : tour) {
        const int64_t sent = rig.send(stop.sig);
        // The cycle in progress (at most 2 s) runs out first; the bound is for a loaded machine.
        EXPECT_TRUE(eventually([&] { return find_cycles(rig.led(), sent, stop.steps, stop.cycles) != -1; }, 20s))
            << stop.name << timeline(rig.led());
    }
    const std::string out = rig.daemon().output();
    EXPECT_EQ(count_occurrences(out, "BLE Failure at "), 2);
    EXPECT_EQ(count_occurrences(out, "Update Firmware at "), 2);
    EXPECT_EQ(count_occurrences(out, "\n\r"), 4) << out;
}

TEST(LedPatterns, FastBlinkKeepsItsPeriod)
{
    LedRig rig;
    rig.start();
    ASSERT_NE(rig.wait_led_writes(2), -1);
    const int64_t sent = rig.send(SIGPIPE);
    LedRig::run_for(2000 + 3000);
    const auto led = rig.led();
    // Averaged over many steps, the 100 ms half period shows through any jitter.
    std::vector<int64_t> times;
    for (const GpioWrite &w : led) {
        if (w.at_ms > sent + 1500)
            times.push_back(w.at_ms);
    }
    ASSERT_GE(times.size(), 11u) << timeline(led);
    const int64_t mean = (times.back() - times.front()) / static_cast<int64_t>(times.size() - 1);
    EXPECT_GE(mean, 95);
    EXPECT_LE(mean, 140);
}

// SIGUSR2 while the LED is lit: dark at once, for a full second, then flash.
TEST(LedPatterns, Sigusr2DuringTheLitSecond)
{
    LedRig rig;
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.led().size() >= 2 && rig.led().back().text == "1"; }, 20s));
    LedRig::run_for(300);
    const int64_t sent = rig.send(SIGUSR2);
    LedRig::run_for(5000);
    const auto led = rig.led();
    size_t i = 0;
    while (i < led.size() && led[i].at_ms < sent)
        ++i;
    ASSERT_LT(i + 3, led.size()) << timeline(led);
    EXPECT_LE(led[i].at_ms - sent, 250) << "the lit second ends at once" << timeline(led);
    EXPECT_EQ(led[i].text, "0");
    EXPECT_TRUE(cycles_at(led, i, {{0, 1000}}, 1)) << timeline(led);
    EXPECT_TRUE(cycles_at(led, i + 1, flash, 1)) << timeline(led, i);
}

// The stand-alone board of the demo: lays out the lines, plays the modem and
// logs what the LED daemon writes, until SIGTERM.
TEST(BoardTool, LogsTheLedLinesAndPlaysTheModem)
{
    TestRoot root;
    const std::string log = root.path() + "/led.log";
    Process board;
    ASSERT_EQ(board.start(built_program("sim/gpio_board/gpio_board"),
                          {"--root", root.path(), "--lines", "2,3", "--modem-on", "--led-log", log}),
              0);
    ASSERT_TRUE(board.wait_for_output("ready", 20s));
    EXPECT_EQ(read_file(root.at("/sys/class/gpio/gpio19/value")), "1\n") << "the modem starts on";
    Process daemon;
    ProcessOptions options;
    options.env["QUORIN_ROOT"] = root.path();
    ASSERT_EQ(daemon.start(built_program("status_handler"), {}, options), 0);
    ASSERT_TRUE(eventually([&] { return count_occurrences(read_file(log), " 3 ") >= 3; }, 20s));
    daemon.signal(SIGTTOU);
    ASSERT_TRUE(eventually([&] { return count_occurrences(read_file(log), " 2 ") >= 1; }, 20s));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait_exit(30s), 0);
    board.signal(SIGTERM);
    EXPECT_EQ(board.wait_exit(20s), 0);
    std::istringstream lines(read_file(log));
    std::string line;
    int parsed = 0;
    while (std::getline(lines, line)) {
        long long ms = -1;
        int pin = -1, level = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lld %d %d", &ms, &pin, &level), 3) << line;
        EXPECT_TRUE(pin == 2 || pin == 3) << line;
        ++parsed;
    }
    EXPECT_GE(parsed, 4);
}

} // namespace
