#include "led_patterns.h"

#include "gpio.h"
#include "paths.h"
#include "signal_reactions.h"

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <time.h>

namespace {

struct Step {
    int level;
    uint32_t us;
};

constexpr Step flash_steps[] = {{0, 1950000}, {1, 50000}};
constexpr Step double_flash_steps[] = {{0, 1000000}, {1, 100000}, {0, 100000}, {1, 100000}, {0, 100000}};
constexpr Step reset_steps[] = {{0, 1000000}, {1, 500000}, {0, 500000}, {1, 500000},
                                {0, 500000},  {1, 500000}, {0, 2000000}};

uint64_t monotonic_us()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

void play_pending_resets()
{
    // One asked for before a stop is not begun: the stop ends the cycle.
    while (quit_flag == 0 && reset_requested.exchange(0) != 0)
        play_reset_pattern();
}

// A status-pattern sleep: cut short by a signal, after which the signal is
// answered (message, user-reset pattern) before the pattern goes on.
void pattern_sleep(uint64_t us)
{
    if (!wait_for_signal(us))
        return;
    report_signals();
    play_pending_resets();
}

// A user-reset sleep: runs to its end whatever arrives meanwhile.
void reset_sleep(uint64_t us)
{
    const uint64_t until = monotonic_us() + us;
    for (uint64_t now = monotonic_us(); now < until; now = monotonic_us()) {
        if (wait_for_signal(until - now))
            report_signals();
    }
}

void run_steps(const Step *steps, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        gpio_write(status_led_pin, steps[i].level);
        pattern_sleep(steps[i].us);
    }
}

} // namespace

void prepare_status_led()
{
    char dir[100];
    std::snprintf(dir, sizeof dir, "/sys/class/gpio/gpio%d", status_led_pin);
    struct stat info;
    if (stat(fixed_path(dir).c_str(), &info) != 0)
        gpio_export(status_led_pin);
    gpio_set_direction(status_led_pin, "out");
    gpio_set_active_low(status_led_pin, 1);
    gpio_write(status_led_pin, 0);
}

void run_blink_cycle()
{
    gpio_write(status_led_pin, 1);
    pattern_sleep(half_period);
    gpio_write(status_led_pin, 0);
    pattern_sleep(half_period);
}

void run_flash_cycle() { run_steps(flash_steps, sizeof flash_steps / sizeof flash_steps[0]); }

void run_double_flash_cycle() { run_steps(double_flash_steps, sizeof double_flash_steps / sizeof double_flash_steps[0]); }

void play_reset_pattern()
{
    for (const Step &step : reset_steps) {
        gpio_write(reset_pattern_pin, step.level);
        reset_sleep(step.us);
    }
}
