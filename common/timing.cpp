#include "timing.h"

#include <ctime>
#include <unistd.h>

std::atomic<bool> waits_cancelled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "waits_cancelled is set from signal handlers");

namespace {

uint32_t real_now() { return static_cast<uint32_t>(std::time(nullptr)); }
void real_sleep_seconds(unsigned s) { sleep(s); }
void real_sleep_micros(unsigned us) { usleep(us); }

const TimingClock real_clock = {real_now, real_sleep_seconds, real_sleep_micros};
std::atomic<const TimingClock *> active_clock{&real_clock};

const TimingClock &clock_in_use() { return *active_clock.load(); }

} // namespace

void timing_set_clock(const TimingClock *clock)
{
    active_clock.store(clock != nullptr ? clock : &real_clock);
}

void cancel_waits() { waits_cancelled.store(true); }

void resume_waits() { waits_cancelled.store(false); }

void wait_next_tick(uint32_t &deadline, uint32_t period)
{
    const TimingClock &clock = clock_in_use();
    const uint32_t now = clock.now();
    if (waits_cancelled.load())
        return;
    if (period == 0) {
        deadline = now;
        clock.sleep_micros(100000);
        return;
    }
    uint32_t wait;
    if (now < deadline) {
        wait = deadline - now;
        deadline += period;
    } else {
        const uint32_t r = now % period;
        wait = period - r;
        deadline = now - r + period;
    }
    // A count of sleeps, not a deadline: a sleep cut short by a signal is not
    // made up, and cancellation is seen within a second.
    for (uint32_t i = 0; i < wait; ++i) {
        if (waits_cancelled.load())
            return;
        clock.sleep_seconds(1);
    }
}

int tick_due(uint32_t &deadline, uint32_t period)
{
    const uint32_t now = clock_in_use().now();
    if (waits_cancelled.load())
        return 1;
    if (period == 0) {
        deadline = now;
        return 0;
    }
    if (now < deadline)
        return 1;
    // Once per period, however often the caller asks: the deadline moves on
    // as the job is reported due. A caller held up past the schedule point
    // still gets its job in that period; a period in which it never asked is
    // not made up.
    const bool due = now - deadline < period;
    deadline = now - now % period + period;
    return due ? 0 : 1;
}
