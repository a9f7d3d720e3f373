#include "modem_power.h"

#include "gpio.h"
#include "stop_request.h"

#include <cstdint>
#include <initializer_list>

namespace {

constexpr uint64_t power_on_press_us = 180000;
constexpr uint64_t power_on_settle_us = 7000000;
constexpr uint64_t power_off_press_us = 1000000;
constexpr uint64_t power_off_settle_us = 1000000;
constexpr uint64_t poll_interval_us = 1000000;
constexpr int max_off_polls = 20;
constexpr int off_polls_allowed = 8;
constexpr uint64_t reset_low_us = 100000;
constexpr uint64_t reset_settle_us = 6000000;

// Holds `line` at `active` for `us`, then puts it back to `idle`. The line is
// put back even when a stop cut the hold short: a key left pressed or a reset
// left asserted would keep the modem from starting again.
int hold_line(int line, int active, int idle, uint64_t us)
{
    if (gpio_write(line, active) != 0)
        return 1;
    pause_us(us);
    return gpio_write(line, idle);
}

} // namespace

int prepare_modem_lines()
{
    for (int line : {power_key_line, reset_line, status_input}) {
        if (gpio_export(line) != 0)
            return 1;
    }
    if (gpio_set_direction(power_key_line, "out") != 0 || gpio_set_direction(reset_line, "out") != 0 ||
        gpio_set_direction(status_input, "in") != 0)
        return 1;
    if (gpio_write(power_key_line, 0) != 0 || gpio_write(reset_line, 1) != 0)
        return 1;
    return 0;
}

int modem_status() { return gpio_read(status_input); }

int power_on_pulse()
{
    if (quit_flag || hold_line(power_key_line, 1, 0, power_on_press_us) != 0)
        return 1;
    pause_us(power_on_settle_us);
    return !quit_flag && modem_status() == 1 ? 0 : 1;
}

int power_off_pulse()
{
    if (quit_flag || hold_line(power_key_line, 1, 0, power_off_press_us) != 0)
        return 1;
    pause_us(power_off_settle_us);
    int polls = 0;
    bool seen_off = false;
    while (polls < max_off_polls && !quit_flag) {
        if (modem_status() == 0) {
            seen_off = true;
            break;
        }
        ++polls;
        pause_us(poll_interval_us);
    }
    // A modem that drops only after the 8th read is not trusted to be off.
    return seen_off && polls < off_polls_allowed ? 0 : 1;
}

int reset_pulse()
{
    if (quit_flag || hold_line(reset_line, 0, 1, reset_low_us) != 0)
        return 1;
    pause_us(reset_settle_us);
    return !quit_flag && modem_status() == 1 ? 0 : 1;
}
