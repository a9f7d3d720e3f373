#pragma once
// Fixed delays of the board (pulse widths, settle times, retry pauses).
//
// Builds made for testing (QUORIN_TEST_HOOKS) let a test shorten them with the
// environment variable QUORIN_DELAY_PERCENT (1..100, percent of the real
// length). The board's package build leaves the hook out, so it never reads
// the variable and every delay keeps its full length.
#include <cstdint>

// `us` scaled by QUORIN_DELAY_PERCENT in test builds, else `us`.
uint64_t fixed_delay_us(uint64_t us);

// Sleeps fixed_delay_us(us); returns early when a signal interrupts it.
void fixed_delay(uint64_t us);
