#pragma once
// What the LED daemon's signals change, and how the main loop learns of them.
//
// The handler changes the pattern state itself (one store each) and notes
// the signal with its time of receipt in a self-pipe; the main loop prints
// the messages and plays the user-reset pattern when it wakes from a step.
#include <atomic>
#include <cstdint>

// Blink on and off time in microseconds: 1,000,000 slow, 100,000 fast.
extern std::atomic<uint32_t> half_period;
// 0 blink, 1 flash, 2 double flash.
extern std::atomic<uint8_t> led_mode;
// Set by SIGTERM or SIGINT; the main loop ends after the cycle in progress.
extern std::atomic<uint8_t> quit_flag;
// 1 while a user-reset pattern has been asked for (SIGTTOU) and not yet
// begun. Any number of signals before it begins ask for one pattern, so a
// burst during a pattern adds one more, never minutes of them.
extern std::atomic<uint8_t> reset_requested;

constexpr uint32_t slow_half_period_us = 1000000;
constexpr uint32_t fast_half_period_us = 100000;

// Creates the self-pipe and installs the reaction for SIGTERM, SIGINT,
// SIGUSR1, SIGUSR2, SIGTTOU, SIGPIPE and SIGTSTP (no flags, empty mask). Every
// other signal keeps its default action. 0, or 1 when a step failed.
int install_signal_reactions();

// Waits up to `us` microseconds; returns early (true) as soon as a caught
// signal arrives, or at once when one arrived since the last call.
bool wait_for_signal(uint64_t us);

// Prints the message of every signal received since the last call, each with
// its time of receipt.
void report_signals();
