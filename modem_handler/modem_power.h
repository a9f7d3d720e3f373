#pragma once
// The modem's control lines and the pulses that switch it on, off and reset
// it. Every pulse returns 0 when the status input confirms the result, and 1
// when it does not, when a line write fails, or once a stop was requested.

// GPIO lines of the modem.
constexpr int power_key_line = 1;  // output, idle 0; pressed (1) to switch on or off
constexpr int reset_line = 0;      // output, idle 1; pulled to 0 to reset
constexpr int status_input = 19;   // input, reads 1 while the modem is on

// Exports the three lines (power key, reset, status, in that order, even when
// present), sets their directions and the idle levels. 0, or 1 after the GPIO
// layer's console line.
int prepare_modem_lines();

// The status input: 1 on, 0 off, -1 unreadable (neither).
int modem_status();

// 180 ms press of the power key, then 7 s for the modem to come up.
int power_on_pulse();

// 1 s press, 1 s pause, then the status input polled once a second (up to 20
// polls); success only when it read 0 within the first 8 reads.
int power_off_pulse();

// 100 ms low pulse on the reset line, then 6 s for the modem to come back.
int reset_pulse();
