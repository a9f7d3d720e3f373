#pragma once
// The status LED, its patterns, and the user-reset pattern on the second line.

// GPIO line of the status LED; prepared here as an active-low output, so that
// level 1 lights it.
constexpr int status_led_pin = 3;
// GPIO line driven by the user-reset pattern. The board's start-up exports it
// and makes it an output; this daemon only writes its level.
constexpr int reset_pattern_pin = 2;

// Exports the LED line when its directory is missing, makes it an output,
// sets active-low and switches the LED off. A failing step prints the GPIO
// layer's message and start-up goes on.
void prepare_status_led();

// One cycle of each pattern. Every step writes the level, then sleeps; a
// signal ends the sleep in progress at once, and its message and any
// user-reset pattern are dealt with before the next step. A failed write
// keeps the step's sleep, so the rhythm holds.
void run_blink_cycle();         // 1 and 0, each for half_period (read afresh)
void run_flash_cycle();         // 0 for 1.95 s, 1 for 50 ms
void run_double_flash_cycle();  // 0 for 1 s, then 1, 0, 1, 0 for 100 ms each

// Plays the 5.5 s user-reset pattern on reset_pattern_pin to its end; signals
// that arrive meanwhile are reported but do not shorten it.
void play_reset_pattern();
