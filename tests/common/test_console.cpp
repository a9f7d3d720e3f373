#include "console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

struct ParseCase {
    const char *text;
    int rc;
    uint32_t value;       // expected out (the sentinel when untouched)
    const char *output;
};

constexpr uint32_t kUntouched = 77;

class ParseUnsigned : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseUnsigned, ConvertsOrReports)
{
    const ParseCase &c = GetParam();
    uint32_t out = kUntouched;
    testing::internal::CaptureStdout();
    const int rc = parse_unsigned(c.text, 0, out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(out, c.value);
}

INSTANTIATE_TEST_SUITE_P(
    Base0, ParseUnsigned,
    testing::Values(ParseCase{"250", 0, 250, ""}, ParseCase{"0x1F", 0, 31, ""}, ParseCase{"0X1f", 0, 31, ""},
                    ParseCase{"010", 0, 8, ""}, ParseCase{"0", 0, 0, ""},
                    ParseCase{"4294967295", 0, 4294967295u, ""},
                    // Stops at the 8: the octal prefix makes it an invalid tail.
                    ParseCase{"08", 1, 0, "QUORIN_ERROR : Invalid value\n"},
                    ParseCase{"12 ", 1, 12, "QUORIN_ERROR : Invalid value\n"},
                    ParseCase{"", 1, kUntouched, "QUORIN_ERROR : Invalid value\n"},
                    ParseCase{"-1", 1, kUntouched, "QUORIN_ERROR : Invalid value\n"},
                    ParseCase{"+1", 1, kUntouched, "QUORIN_ERROR : Invalid value\n"},
                    ParseCase{" 1", 1, kUntouched, "QUORIN_ERROR : Invalid value\n"},
                    ParseCase{"\xb2", 1, kUntouched, "QUORIN_ERROR : Invalid value\n"},
                    // Out of 32-bit range even where unsigned long is 64 bits wide.
                    ParseCase{"4294967296", 1, 4294967295u, "QUORIN_ERROR : Out of range\n"},
                    ParseCase{"99999999999999999999999", 1, 4294967295u, "QUORIN_ERROR : Out of range\n"}));

TEST(ParseUnsignedBase, UnsupportedBaseIsReported)
{
    uint32_t out = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_unsigned("12", 99, out), 1);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("QUORIN_ERROR : "), std::string::npos) << text;
}

TEST(Console, FormattedLinesAreWrittenAsGiven)
{
    testing::internal::CaptureStdout();
    con_printf("QUORIN_ERROR : SENSOR%d : x\n\r", 2);
    con_line("Exiting Program");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "QUORIN_ERROR : SENSOR2 : x\n\rExiting Program\n");
}

std::atomic<int> pipe_signals{0};

void count_pipe_signal(int) { ++pipe_signals; }

// Standard output a pipe whose reader has gone, and a SIGPIPE handler that
// counts; both undone at the end.
class ClosedConsole : public testing::Test {
protected:
    void SetUp() override
    {
        std::fflush(stdout);
        saved_stdout_ = dup(STDOUT_FILENO);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        ASSERT_EQ(dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);
        close(ends[1]);
        struct sigaction counting = {};
        counting.sa_handler = count_pipe_signal;
        sigemptyset(&counting.sa_mask);
        ASSERT_EQ(sigaction(SIGPIPE, &counting, &saved_action_), 0);
        pipe_signals = 0;
    }
    void TearDown() override { restore(); }

    // Undoes both before the checks, so that a failure can be printed.
    void restore()
    {
        if (saved_stdout_ < 0)
            return;
        sigaction(SIGPIPE, &saved_action_, nullptr);
        dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
        saved_stdout_ = -1;
    }

    int saved_stdout_ = -1;
    struct sigaction saved_action_ = {};
};

TEST_F(ClosedConsole, LinesAreDroppedWithoutASignal)
{
    for (int i = 0; i < 3; ++i) {
        con_printf("Recieved SIGINT/SIGTERM \n\r");
        con_line("Exiting Program");
    }
    const int own = pipe_signals;
    // The handler is still in place for signals from outside.
    kill(getpid(), SIGPIPE);
    const int with_outside = pipe_signals;
    restore();
    EXPECT_EQ(own, 0);
    EXPECT_EQ(with_outside, 1);
}

TEST_F(ClosedConsole, SignalFromOutsideDuringAWriteIsKept)
{
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &pipe_only, &previous), 0);
    kill(getpid(), SIGPIPE);
    con_line("BLE Failure");
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    const int received = pipe_signals;
    restore();
    EXPECT_EQ(received, 1) << "the outside one, not the write's own";
}

} // namespace
