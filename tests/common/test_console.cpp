#include "console.h"

#include <gtest/gtest.h>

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

} // namespace
