// Every recorded receiver log fed through gps_handler by the GPS feeder; the
// stored rows are checked against a decode of the same log by the test's own
// reading of the protocol (nmea_reference), not by the daemon's parsers.
#include "gps_run.h"
#include "nmea_reference.h"
#include "sql.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::vector<std::string> log_names()
{
    std::vector<std::string> names;
    DIR *d = opendir((testdata_dir() + "/nmea").c_str());
    if (d == nullptr)
        return names;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

class RecordedLog : public testing::TestWithParam<std::string> {};

TEST_P(RecordedLog, StoredRowsMatchTheLog)
{
    const std::string log = testdata_dir() + "/nmea/" + GetParam();
    // The feeder writes whole lines, each read holds whole lines, so the
    // cycle runs over the log's lines as if one by one.
    ref::Cycle expected;
    for (const auto &line : ref::log_lines(log))
        ref::feed_batch(expected, line);

    GpsRun run;
    run.configure("1", "1", "5");
    ASSERT_TRUE(run.start_feeder({"--log", log, "--chunk", "epoch", "--chunk-limit", "450", "--drain", "--baud", "0"}));
    ASSERT_TRUE(run.start_daemon({"1"}, 1));
    ASSERT_TRUE(run.feeder.wait_for_output("gps_feeder: done", 4 * kPatience));

    if (expected.rows.empty()) {
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(run.current_row(), kInitialRow);
    } else {
        const ref::Row &last = expected.rows.back();
        const std::vector<std::string> want = {std::to_string(last.altitude), std::to_string(last.speed), last.gps,
                                               std::to_string(last.glock), last.cog, "0"};
        EXPECT_TRUE(run.current_row_becomes(
            [&](const std::vector<std::string> &row) {
                return row.size() == 8 && std::vector<std::string>(row.begin() + 1, row.begin() + 7) == want;
            },
            10s))
            << testing::PrintToString(run.current_row()) << " expected " << testing::PrintToString(want);
    }
    EXPECT_EQ(run.stop_daemon(SIGTERM), 0);
    EXPECT_EQ(run.daemon.output().find("QUORIN_ERROR"), std::string::npos) << run.daemon.output();

    // History rows hold the texts of the current row as last written.
    std::set<std::string> positions = {"0.000000,0.000000"};
    std::set<std::string> courses = {"0.00"};
    for (const auto &row : expected.rows) {
        positions.insert(row.gps);
        courses.insert(row.cog);
    }
    const SqlRows history = sql_rows(run.history_path(), "SELECT GPS, COG, DOOR FROM VEHICLEDATA");
    EXPECT_FALSE(history.empty());
    for (const auto &row : history) {
        SCOPED_TRACE(testing::PrintToString(row));
        EXPECT_EQ(positions.count(row[0]), 1u);
        EXPECT_EQ(courses.count(row[1]), 1u);
        EXPECT_EQ(row[2], "0");
    }
}

std::string test_name(const testing::TestParamInfo<std::string> &info)
{
    std::string name = info.param.substr(0, info.param.size() - 4);
    for (char &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Nmea, RecordedLog, testing::ValuesIn(log_names()), test_name);

TEST(RecordedLogs, AllPresent) { EXPECT_EQ(log_names().size(), 10u) << testdata_dir(); }

} // namespace
