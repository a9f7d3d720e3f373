#pragma once
// The 3G modem as seen through the board's GPIO lines: its status input
// follows presses of the power key and pulses of the reset line after the
// delays a real module takes, and tests can make it misbehave.
//
// Presses and pulses are taken from the writes that GpioBoard records; the
// status input is driven with GpioBoard::set_input. The lines (power key,
// reset, status) must be laid out before start(), and the board must outlive
// the model.
#include "gpio_board.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

constexpr int modem_power_key_pin = 1;  // pressed while 1
constexpr int modem_reset_pin = 0;      // modem held in reset while 0
constexpr int modem_status_pin = 19;    // 1 while the modem is on

enum class ModemFault {
    none,
    never_powers_off,     // ignores the long press that should switch it off
    drops_on_ninth_poll,  // after a long press, goes off only once its status has been read 8 times
    never_comes_back,     // once it has gone off (press or reset), no press or reset brings it back
};

// Behaviour at full length, in milliseconds. All of them are scaled by the
// model's delay percent, as the daemons scale their fixed delays.
struct ModemTimings {
    int64_t long_press_ms = 500;   // a running modem switches off on presses at least this long, ignores shorter ones
    int64_t boot_ms = 4000;        // release of a press on a modem that is off -> status 1
    int64_t shutdown_ms = 2500;    // release of a long press on a running modem -> status 0
    int64_t reset_boot_ms = 3000;  // end of a reset pulse -> status 1 (status is 0 during the pulse)
};

class ModemModel {
public:
    // `delay_percent` (1..100) shortens the timings as QUORIN_DELAY_PERCENT
    // shortens the daemon's delays, so both keep their proportions.
    explicit ModemModel(GpioBoard &board, int delay_percent = 100, ModemTimings timings = {});
    ~ModemModel();
    ModemModel(const ModemModel &) = delete;
    ModemModel &operator=(const ModemModel &) = delete;

    // Sets the status input to match `powered_on` and starts following the
    // lines. 0, or 1 when the status line's directory cannot be watched.
    int start(bool powered_on);
    void stop();

    void set_fault(ModemFault fault);
    bool is_on() const;
    // Every change of the status input with its time on the board's clock.
    std::vector<std::pair<int64_t, int>> status_changes() const;

private:
    struct State;
    void run();

    GpioBoard &board_;
    std::shared_ptr<State> state_;
};
