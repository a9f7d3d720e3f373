#include "timing.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// A clock the test owns: sleeping advances it, and each sleep is logged.
struct FakeClock {
    static uint32_t now;
    static std::vector<unsigned> sleeps_s;
    static std::vector<unsigned> sleeps_us;
    static int cancel_after_sleeps;  // cancel_waits() once this many 1 s sleeps happened (-1: never)
    static uint32_t read() { return now; }
    static void sleep_seconds(unsigned s)
    {
        sleeps_s.push_back(s);
        now += s;
        if (cancel_after_sleeps >= 0 && static_cast<int>(sleeps_s.size()) >= cancel_after_sleeps)
            cancel_waits();
    }
    static void sleep_micros(unsigned us) { sleeps_us.push_back(us); }
};
uint32_t FakeClock::now = 0;
std::vector<unsigned> FakeClock::sleeps_s;
std::vector<unsigned> FakeClock::sleeps_us;
int FakeClock::cancel_after_sleeps = -1;

const TimingClock fake = {FakeClock::read, FakeClock::sleep_seconds, FakeClock::sleep_micros};

class Timing : public testing::Test {
protected:
    void SetUp() override
    {
        FakeClock::now = 0;
        FakeClock::sleeps_s.clear();
        FakeClock::sleeps_us.clear();
        FakeClock::cancel_after_sleeps = -1;
        resume_waits();
        timing_set_clock(&fake);
    }
    void TearDown() override
    {
        timing_set_clock(nullptr);
        resume_waits();
    }
    static unsigned slept() { return static_cast<unsigned>(FakeClock::sleeps_s.size()); }
};

TEST_F(Timing, PeriodZeroSleeps100msAndTracksNow)
{
    FakeClock::now = 1000;
    uint32_t deadline = 5;
    wait_next_tick(deadline, 0);
    wait_next_tick(deadline, 0);
    EXPECT_EQ(deadline, 1000u);
    EXPECT_EQ(FakeClock::sleeps_us, (std::vector<unsigned>{100000, 100000}));
    EXPECT_EQ(slept(), 0u);
}

TEST_F(Timing, KeepsThePhaseOfTheStartTime)
{
    FakeClock::now = 1003;
    uint32_t deadline = 1003 + 5;
    for (int i = 0; i < 3; ++i)
        wait_next_tick(deadline, 5);
    EXPECT_EQ(FakeClock::now, 1018u);
    EXPECT_EQ(deadline, 1023u);
    EXPECT_EQ(slept(), 15u);
}

TEST_F(Timing, PastDeadlineFallsOntoMultiplesOfThePeriod)
{
    FakeClock::now = 103;
    uint32_t deadline = 50;
    wait_next_tick(deadline, 10);
    EXPECT_EQ(slept(), 7u);
    EXPECT_EQ(deadline, 110u);
    EXPECT_EQ(FakeClock::now, 110u);
    // Called exactly on the deadline: that is "come", so a full period follows.
    wait_next_tick(deadline, 10);
    EXPECT_EQ(slept(), 17u);
    EXPECT_EQ(deadline, 120u);
}

TEST_F(Timing, WaitEndsWithinASecondOfCancel)
{
    FakeClock::now = 100;
    FakeClock::cancel_after_sleeps = 2;
    uint32_t deadline = 0;
    wait_next_tick(deadline, 60);
    EXPECT_EQ(slept(), 2u);
    // Once cancelled: no wait and the deadline stays.
    const uint32_t kept = deadline;
    wait_next_tick(deadline, 60);
    EXPECT_EQ(slept(), 2u);
    EXPECT_EQ(deadline, kept);
    EXPECT_EQ(tick_due(deadline, 0), 1);
}

// One run of calls on one schedule: at most once per period however often
// asked (a loop that never pauses asks thousands of times a second), late
// within the period rather than never, and a period without a call skipped.
TEST_F(Timing, TickDueOncePerPeriodLateRatherThanNeverAndSkipsMissedPeriods)
{
    struct Call {
        uint32_t now;
        int due;
        uint32_t deadline_after;
    };
    const Call calls[] = {
        {130, 1, 180},  // a stale schedule point is aligned, not run
        {179, 1, 180},
        {180, 0, 240},
        {180, 1, 240},  // the same second again
        {181, 1, 240},
        {239, 1, 240},
        {241, 0, 300},  // held up past 240: still this period's run
        {241, 1, 300},
        {299, 1, 300},
        {370, 1, 420},  // nobody asked during 300..359: skipped, not made up
        {420, 0, 480},
    };
    uint32_t deadline = 0;
    for (const Call &call : calls) {
        FakeClock::now = call.now;
        EXPECT_EQ(tick_due(deadline, 60), call.due) << "at " << call.now;
        EXPECT_EQ(deadline, call.deadline_after) << "at " << call.now;
    }
}

TEST_F(Timing, TickDuePeriodZeroIsAlwaysDue)
{
    uint32_t deadline = 1;
    for (uint32_t t : {100u, 100u, 101u, 105u}) {
        FakeClock::now = t;
        EXPECT_EQ(tick_due(deadline, 0), 0) << t;
    }
}

TEST_F(Timing, ClockSteppingBackOnlyDelays)
{
    uint32_t deadline = 0;
    FakeClock::now = 1000;
    EXPECT_EQ(tick_due(deadline, 10), 1);  // deadline 1010
    FakeClock::now = 500;
    EXPECT_EQ(tick_due(deadline, 10), 1);
    EXPECT_EQ(deadline, 1010u);
}

TEST(TimingRealClock, WaiterOnAnotherThreadReturnsWithinASecond)
{
    resume_waits();
    uint32_t deadline = 0;
    std::thread waiter([&] { wait_next_tick(deadline, 3600); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto cancelled = std::chrono::steady_clock::now();
    cancel_waits();
    waiter.join();
    const auto took = std::chrono::steady_clock::now() - cancelled;
    resume_waits();
    // Generous bound: only a wait that ignores the flag would exceed it.
    EXPECT_LT(took, std::chrono::seconds(3));
}

} // namespace
