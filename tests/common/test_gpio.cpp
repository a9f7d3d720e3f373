#include "gpio.h"

#include "gpio_board.h"
#include "process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class Gpio : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("QUORIN_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(gpio_board_layout(root.path(), {3, 14}), 0);
    }
    void TearDown() override { unsetenv("QUORIN_ROOT"); }
    std::string line(int pin, const char *leaf) const
    {
        return root.at("/sys/class/gpio/gpio" + std::to_string(pin) + "/" + leaf);
    }
    template <typename F> std::string captured(F f) const
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
    TestRoot root;
};

TEST_F(Gpio, WritesOneCharacterForAnyLevel)
{
    for (int level : {5, 0, -1, 1}) {
        EXPECT_EQ(gpio_write(3, level), 0);
        EXPECT_EQ(read_file(line(3, "value")), level != 0 ? "1" : "0") << level;
        EXPECT_EQ(gpio_set_active_low(3, level), 0);
        EXPECT_EQ(read_file(line(3, "active_low")), level != 0 ? "1" : "0") << level;
    }
}

TEST_F(Gpio, DirectionIsWrittenWithoutTerminator)
{
    EXPECT_EQ(gpio_set_direction(14, "out"), 0);
    // The stand-in files start as "in"; a plain write leaves "out" over it.
    EXPECT_EQ(read_file(line(14, "direction")), "out");
}

TEST_F(Gpio, ReadsLeadingDigits)
{
    write_file(line(3, "value"), "1\n");
    EXPECT_EQ(gpio_read(3), 1);
    write_file(line(3, "value"), "0\n");
    EXPECT_EQ(gpio_read(3), 0);
}

TEST_F(Gpio, MissingLineGivesTheLineNumberAndAFailure)
{
    EXPECT_EQ(captured([] { EXPECT_EQ(gpio_set_direction(7, "out"), 1); }),
              "QUORIN_ERROR : Failed to open gpio direction file for GPIO 7\n\r");
    EXPECT_EQ(captured([] { EXPECT_EQ(gpio_read(7), -1); }),
              "QUORIN_ERROR : Failed to open gpio value for reading for GPIO 7\n\r");
    EXPECT_EQ(captured([] { EXPECT_EQ(gpio_write(7, 1), 1); }),
              "QUORIN_ERROR : Failed to open gpio value for writing for GPIO 7\n\r");
    EXPECT_EQ(captured([] { EXPECT_EQ(gpio_set_active_low(7, 1), 1); }),
              "QUORIN_ERROR : Failed to open gpio value for writing for GPIO 7\n\r");
}

TEST_F(Gpio, RefusedWriteIsReported)
{
    // /dev/full takes the open and refuses the write, as a line set as input does.
    unlink(line(3, "value").c_str());
    ASSERT_EQ(symlink("/dev/full", line(3, "value").c_str()), 0);
    EXPECT_EQ(captured([] { EXPECT_EQ(gpio_write(3, 1), 1); }), "QUORIN_ERROR : Failed to write value for GPIO 3\n\r");
    unlink(line(3, "direction").c_str());
    ASSERT_EQ(symlink("/dev/full", line(3, "direction").c_str()), 0);
    EXPECT_EQ(captured([] { EXPECT_EQ(gpio_set_direction(3, "out"), 1); }),
              "QUORIN_ERROR : Failed to set direction for GPIO 3\n\r");
}

TEST_F(Gpio, ExportWithoutSysfsFailsAndUnexportGoesToStderr)
{
    unlink(root.at("/sys/class/gpio/export").c_str());
    unlink(root.at("/sys/class/gpio/unexport").c_str());
    EXPECT_EQ(captured([] { EXPECT_EQ(gpio_export(5), 1); }), "QUORIN_ERROR : Failed to open export for writing\n\r");
    testing::internal::CaptureStderr();
    EXPECT_EQ(captured([] { EXPECT_EQ(gpio_unexport(5), -1); }), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to open unexport for writing\n");
}

TEST_F(Gpio, RepeatedFailuresKeepNoDescriptors)
{
    auto open_fds = [] {
        int n = 0;
        DIR *dir = opendir("/proc/self/fd");
        while (dir != nullptr && readdir(dir) != nullptr)
            ++n;
        if (dir != nullptr)
            closedir(dir);
        return n;
    };
    unlink(line(3, "value").c_str());
    ASSERT_EQ(symlink("/dev/full", line(3, "value").c_str()), 0);
    const int before = open_fds();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2000; ++i) {
        gpio_write(3, i & 1);
        gpio_read(9);
        gpio_set_direction(9, "in");
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(open_fds(), before);
}

TEST_F(Gpio, BoardPlaysExportAndRecordsWrites)
{
    GpioBoard board(root.path());
    ASSERT_EQ(board.start(), 0);
    // An export of a line already there is refused by the kernel, still 0.
    EXPECT_EQ(captured([] { EXPECT_EQ(gpio_export(3), 0); }), "");
    EXPECT_EQ(gpio_export(21), 0);
    struct stat info;
    ASSERT_TRUE(eventually([&] { return file_exists(line(21, "value")); }, std::chrono::seconds(2)));
    EXPECT_EQ(stat(line(21, "direction").c_str(), &info), 0);
    EXPECT_EQ(gpio_set_direction(21, "out"), 0);
    EXPECT_EQ(gpio_write(21, 1), 0);
    usleep(20000);  // the board reads each value after its write, as a device samples a line
    EXPECT_EQ(gpio_write(21, 0), 0);
    board.set_input(14, 1);
    EXPECT_EQ(gpio_read(14), 1);
    for (int i = 0; i < 100 && board.writes(21).size() < 2; ++i)
        usleep(20000);
    board.stop();
    const auto writes = board.writes(21);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].text, "1");
    EXPECT_EQ(writes[1].text, "0");
    EXPECT_LE(writes[0].at_ms, writes[1].at_ms);
    EXPECT_EQ(board.writes(21, "direction").size(), 1u);
    EXPECT_TRUE(board.writes(14).empty()) << "the board's own input changes are not daemon writes";
}

} // namespace
