#pragma once
// Periodic scheduling on wall-clock multiples of a period in whole seconds,
// and the process-wide flag that cuts the waits short at shutdown.
#include <atomic>
#include <cstdint>

// Set by cancel_waits (safe from a signal handler), cleared by resume_waits.
extern std::atomic<bool> waits_cancelled;

void cancel_waits();
void resume_waits();

// Blocks until the next tick of the schedule kept in `deadline` (seconds
// since the epoch) with `period` seconds, as a run of one-second sleeps that
// ends within a second of cancel_waits. Period 0 sleeps 100 ms.
void wait_next_tick(uint32_t &deadline, uint32_t period);

// Non-blocking: 0 when the job is due, once per period however often it is
// asked: the first call at or after the schedule point in `deadline`, as long
// as that point is less than a period ago. Every call from the schedule
// point on moves `deadline` to the next multiple of `period`, so a period in
// which nobody asked is skipped, not made up. Period 0 is due at every call.
int tick_due(uint32_t &deadline, uint32_t period);

// The clock the two helpers read and sleep on. Tests install their own;
// nullptr restores the real one.
struct TimingClock {
    uint32_t (*now)();                  // seconds since the epoch
    void (*sleep_seconds)(unsigned s);  // one uninterrupted-or-cut sleep
    void (*sleep_micros)(unsigned us);
};
void timing_set_clock(const TimingClock *clock);
