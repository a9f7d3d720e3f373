// config_get / config_set / config_add_list against package files in a
// private root: console texts, buffer handling, the written file, and
// several writers and readers at once.
#include "config.h"
#include "uci.h"

#include "test_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <string>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string uci_data(const std::string &relative) { return testdata_dir() + "/uci/" + relative; }

std::string slurp(const std::string &path) { return read_file(path); }

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

int wait_status(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

template <typename F> std::string console_of(F &&run)
{
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

class Config : public testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorin-config.XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/etc").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/etc/config").c_str(), 0755), 0);
        setenv("QUORIN_ROOT", root_.c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv("QUORIN_ROOT");
        nftw(root_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    std::string file(const std::string &package) const { return root_ + "/etc/config/" + package; }
    void write(const std::string &package, const std::string &text) const
    {
        std::ofstream(file(package), std::ios::binary) << text;
    }
    std::string read(const std::string &package) const { return slurp(file(package)); }

    // Names in etc/config: a leftover temporary or lock file would show here.
    std::vector<std::string> config_dir() const
    {
        std::vector<std::string> names;
        DIR *d = opendir((root_ + "/etc/config").c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        if (d)
            closedir(d);
        return names;
    }

    std::string get(const char *path, size_t capacity = 100)
    {
        std::vector<char> buffer(capacity, '\0');
        config_get(path, buffer.data(), capacity);
        return buffer.data();
    }

    std::string root_;
};

const char kPackage[] = "config mqtt\n"
                        "\toption mqtt_server_addr 'broker.example'\n"
                        "\toption empty ''\n"
                        "\tlist topics 'first'\n"
                        "\tlist topics 'second'\n"
                        "\tlist blank_first ''\n"
                        "\tlist blank_first 'x'\n"
                        "\n"
                        "config device 'unit'\n"
                        "\toption serial 'abcd'\n"
                        "\n"
                        "config mqtt\n"
                        "\toption mqtt_server_addr 'second.example'\n";

// ------------------------------------------------------------ config_get

TEST_F(Config, GetTable)
{
    write("sorviklite_config", kPackage);
    struct Case {
        const char *path, *before, *after;
    };
    const Case cases[] = {
        {"sorviklite_config.@mqtt[0].mqtt_server_addr", "", "broker.example"},
        {"sorviklite_config.@mqtt[-1].mqtt_server_addr", "", "second.example"},
        {"sorviklite_config.@mqtt[1].mqtt_server_addr", "old", "second.example"},
        {"sorviklite_config.unit.serial", "", "abcd"},
        {"sorviklite_config.@device[0].serial", "", "abcd"},
        {"sorviklite_config.@mqtt[0].topics", "", "first"},
        // A list's first element replaces the text even when it is empty.
        {"sorviklite_config.@mqtt[0].blank_first", "keep", ""},
        {"sorviklite_config.@mqtt[0].empty", "keep", "keep"},
        {"sorviklite_config.@mqtt[0].nothing", "keep", "keep"},
        {"sorviklite_config.@mqtt[2].mqtt_server_addr", "keep", "keep"},
        {"sorviklite_config.@mqtt[-3].mqtt_server_addr", "keep", "keep"},
        {"sorviklite_config.@other[0].x", "keep", "keep"},
        {"sorviklite_config.nosuch.serial", "keep", "keep"},
        {"sorviklite_config.unit", "keep", "keep"},
        {"sorviklite_config", "keep", "keep"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        char buffer[30] = {};
        std::strcpy(buffer, c.before);
        EXPECT_EQ(console_of([&] { config_get(c.path, buffer, sizeof buffer); }), "");
        EXPECT_STREQ(buffer, c.after);
    }
}

TEST_F(Config, GetFromMissingPackageNamesThePathEveryTime)
{
    for (int i = 0; i < 50; ++i) {
        char buffer[10] = "keep";
        EXPECT_EQ(console_of([&] { config_get("nopkg.@mqtt[0].x", buffer, sizeof buffer); }),
                  "QUORIN_ERROR : Cannot Lookup for nopkg.@mqtt[0].x\n\r");
        EXPECT_STREQ(buffer, "keep");
    }
}

TEST_F(Config, GetWithMalformedPathNamesThePath)
{
    write("test", "config type 'section'\n\toption opt 'val'\n");
    for (const char *path : {"test.", "test.section.", "test.section.opt.", "test.section.opt.val.qsdf.qsd",
                             "test.@", "test.@zer.", "test.@.opt", "test.@[28]", "test.@a[b].opt", "test.section.o-pt",
                             "../etc/config/test.section.opt", ""}) {
        SCOPED_TRACE(path);
        char buffer[10] = "keep";
        EXPECT_EQ(console_of([&] { config_get(path, buffer, sizeof buffer); }),
                  std::string("QUORIN_ERROR : Cannot Lookup for ") + path + "\n\r");
        EXPECT_STREQ(buffer, "keep");
    }
}

TEST_F(Config, GetFromBrokenPackageNamesFileLineAndPath)
{
    write("broken", slurp(uci_data("openwrt-uci/cram/config/broken")));
    char buffer[10] = "keep";
    EXPECT_EQ(console_of([&] { config_get("broken.a.interface", buffer, sizeof buffer); }),
              "QUORIN_ERROR : Parse error in " + file("broken") + " line 1: unterminated single quote\n\r" +
                  "QUORIN_ERROR : Cannot Lookup for broken.a.interface\n\r");
    EXPECT_STREQ(buffer, "keep");
}

// The value is four bytes; a buffer needs five. Bytes past the stated
// capacity belong to someone else and must never change.
TEST_F(Config, ValueLongerThanCapacityIsMissingAndNothingIsWrittenPastIt)
{
    write("p", "config t 's'\n\toption o 'abcd'\n");
    struct Case {
        size_t capacity;
        const char *result;
        const char *console;
    };
    const Case cases[] = {
        {5, "abcd", ""},
        {4, "ke", "QUORIN_ERROR : Value too long for p.s.o\n\r"},
        {1, "ke", "QUORIN_ERROR : Value too long for p.s.o\n\r"},
        {0, "ke", "QUORIN_ERROR : Value too long for p.s.o\n\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.capacity);
        char memory[16];
        std::memset(memory, '#', sizeof memory);
        std::memcpy(memory, "ke", 3);
        EXPECT_EQ(console_of([&] { config_get("p.s.o", memory, c.capacity); }), c.console);
        EXPECT_STREQ(memory, c.result);
        for (size_t i = std::max<size_t>(c.capacity, 3); i < sizeof memory; ++i)
            ASSERT_EQ(memory[i], '#') << "byte " << i << " written";
    }
}

TEST_F(Config, GetReadsRealBoardFiles)
{
    write("system", slurp(uci_data("real/freifunk-node/system")));
    write("network", slurp(uci_data("real/mt76x8-ec200t-router/network")));
    struct Case {
        const char *path, *value;
    };
    const Case cases[] = {
        {"system.@button[0].handler", "logger reboot"},
        {"system.@button[-1].handler", "logger factory default"},
        {"system.@button[1].max", "30"},
        {"system.ntp.server", "ntp1.ptb.de"},
        {"system.@system[0].hostname", "ffnode"},
        {"system.mesh.webif_password", ""},
        {"network.cell.apn", "YOUR_APN"},
        {"network.@device[0].ports", "eth0.1"},
        {"network.cell.password", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(console_of([&] { EXPECT_EQ(get(c.path), c.value); }), "");
    }
}

TEST_F(Config, OversizedPackageIsRefused)
{
    write("big", "config t 's'\n\toption o 'v'\n" + std::string(kUciMaxFileBytes, '#'));
    char buffer[10] = "keep";
    EXPECT_EQ(console_of([&] { config_get("big.s.o", buffer, sizeof buffer); }),
              "QUORIN_ERROR : Configuration file " + file("big") + " is larger than 1048576 bytes\n\r" +
                  "QUORIN_ERROR : Cannot Lookup for big.s.o\n\r");
    EXPECT_STREQ(buffer, "keep");
}

// ------------------------------------------------------------ config_set

TEST_F(Config, SetThenGetRoundTripsAwkwardValues)
{
    write("p", "config t 's'\n");
    const char *values[] = {"plain",       "with space",   "it's",     "a'b'c",     "back\\slash",
                            "\"double\"",  "line1\nline2", "tab\there", " padded ",  "semi;colon#hash",
                            "'",           "\\",           "ends\\",    "\r\n",      "caf\xc3\xa9",
                            "'\\''",       "--",           "1",         "@mqtt[0]",  "x.y.z"};
    for (const char *value : values) {
        SCOPED_TRACE(value);
        EXPECT_EQ(console_of([&] { EXPECT_EQ(config_set("p", "s", "o", value), 0); }), "");
        EXPECT_EQ(get("p.s.o"), value);
        UciPackage pkg;
        ASSERT_EQ(uci_read_package(file("p"), pkg), 0);
        ASSERT_EQ(pkg.sections.size(), 1u);
        EXPECT_EQ(pkg.sections[0].options.size(), 1u);
    }
}

TEST_F(Config, SetCreatesMissingOptionAndKeepsEverythingElse)
{
    write("system", slurp(uci_data("go-uci/system")));
    EXPECT_EQ(console_of([&] { EXPECT_EQ(config_set("system", "ntp", "fresh", "new"), 0); }), "");
    EXPECT_EQ(console_of([&] { EXPECT_EQ(config_set("system", "@system[-1]", "hostname", "board"), 0); }), "");

    std::string expected = slurp(uci_data("go-uci/writeconfig.system"));
    const std::string list_end = "\tlist server '3.lede.pool.ntp.org'\n";
    expected.insert(expected.find(list_end) + list_end.size(), "\toption fresh 'new'\n");
    const std::string host = "option hostname 'testhost'";
    expected.replace(expected.find(host), host.size(), "option hostname 'board'");
    EXPECT_EQ(read("system"), expected);
}

TEST_F(Config, SetOnListAndWithEmptyValue)
{
    write("p", "config t 's'\n\tlist l 'a'\n\tlist l 'b'\n\toption gone 'x'\n\toption kept 'y'\n");
    EXPECT_EQ(config_set("p", "s", "l", "single"), 0);
    // An empty value removes the option, as on the board.
    EXPECT_EQ(config_set("p", "s", "gone", ""), 0);
    EXPECT_EQ(config_set("p", "s", "never", ""), 0);
    EXPECT_EQ(read("p"), "\nconfig t 's'\n\toption l 'single'\n\toption kept 'y'\n\n");
    char buffer[10] = "keep";
    config_get("p.s.gone", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "keep");
}

// The hand-edited forms the board's tools accept: a value-less option reads
// as missing (the daemon's own default or message follows), the rest of the
// package reads as usual; a package kept elsewhere behind a symbolic link is
// written at the link's target and the link stays.
TEST_F(Config, ValuelessOptionAndLinkedPackage)
{
    write("p", "config mqtt\n\toption mqtt_username 'old'\n\toption mqtt_username\n\toption port '1883'\n");
    char buffer[10] = {};
    EXPECT_EQ(console_of([&] { config_get("p.@mqtt[0].mqtt_username", buffer, sizeof buffer); }), "");
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(console_of([&] { config_get("p.@mqtt[0].port", buffer, sizeof buffer); }), "");
    EXPECT_STREQ(buffer, "1883");

    ASSERT_EQ(mkdir((root_ + "/overlay").c_str(), 0755), 0);
    std::ofstream(root_ + "/overlay/linked") << "config t 's'\n\toption o 'old'\n";
    ASSERT_EQ(symlink("../../overlay/linked", file("linked").c_str()), 0);
    EXPECT_EQ(console_of([&] { EXPECT_EQ(config_set("linked", "s", "o", "new"), 0); }), "");
    struct stat st;
    ASSERT_EQ(lstat(file("linked").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(slurp(root_ + "/overlay/linked"), "\nconfig t 's'\n\toption o 'new'\n\n");
    EXPECT_EQ(get("linked.s.o"), "new");
}

TEST_F(Config, WriterFailuresAndTheirMessages)
{
    const std::string original = "config t 's'\n\toption o 'v'\n";
    write("p", original);
    write("broken", slurp(uci_data("openwrt-uci/cram/config/broken")));
    struct Case {
        const char *package, *section, *option, *value, *console;
    };
    const Case cases[] = {
        {"nopkg", "s", "o", "1", "QUORIN_ERROR : Cannot Load Configuration\n\r"},
        {"../etc/config/p", "s", "o", "1", "QUORIN_ERROR : Cannot Load Configuration\n\r"},
        {"", "s", "o", "1", "QUORIN_ERROR : Cannot Load Configuration\n\r"},
        {nullptr, "s", "o", "1", "QUORIN_ERROR : Cannot Load Configuration\n\r"},
        {"p", "nosection", "o", "1", "QUORIN_ERROR : Cannot Set Value\n\r"},
        {"p", "@t[1]", "o", "1", "QUORIN_ERROR : Cannot Set Value\n\r"},
        {"p", "@t[x]", "o", "1", "QUORIN_ERROR : Cannot Set Value\n\r"},
        {"p", "s", "bad-name", "1", "QUORIN_ERROR : Cannot Set Value\n\r"},
        {"p", "s", "", "1", "QUORIN_ERROR : Cannot Set Value\n\r"},
        {"p", nullptr, "o", "1", "QUORIN_ERROR : Cannot Set Value\n\r"},
        {"p", "s", "o", nullptr, "QUORIN_ERROR : Cannot Set Value\n\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.package ? c.package : "null") + " " + (c.section ? c.section : "null"));
        EXPECT_EQ(console_of([&] { EXPECT_EQ(config_set(c.package, c.section, c.option, c.value), 1); }), c.console);
        EXPECT_EQ(console_of([&] { EXPECT_EQ(config_add_list(c.package, c.section, c.option, c.value), 1); }),
                  c.console);
    }
    EXPECT_EQ(console_of([&] { EXPECT_EQ(config_set("broken", "a", "o", "1"), 1); }),
              "QUORIN_ERROR : Parse error in " + file("broken") + " line 1: unterminated single quote\n\r" +
                  "QUORIN_ERROR : Cannot Load Configuration\n\r");
    EXPECT_EQ(read("p"), original);
    EXPECT_EQ(read("broken"), slurp(uci_data("openwrt-uci/cram/config/broken")));
    EXPECT_EQ(access(file("nopkg").c_str(), F_OK), -1);
    EXPECT_EQ(config_dir().size(), 2u);
    // A mistyped package leaves no lock file behind either.
    EXPECT_EQ(access((root_ + "/var/lock/quorin-config.nopkg.lock").c_str(), F_OK), -1);
}

// A full medium: the temporary file cannot be written, the package stays as
// it was and no temporary file is left behind.
TEST_F(Config, SaveFailureLeavesTheFileAsItWas)
{
    const std::string original = "config t 's'\n\toption o 'v'\n";
    write("p", original);
    const std::string console = console_of([&] {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A file size limit fails the write as ENOSPC would, even for root.
            signal(SIGXFSZ, SIG_IGN);
            // The limit leaves room for the console line, which goes to a file here.
            const rlimit limit{256, 256};
            setrlimit(RLIMIT_FSIZE, &limit);
            _exit(config_set("p", "s", "o", std::string(512, 'v').c_str()));
        }
        EXPECT_EQ(wait_status(child), 1);
    });
    EXPECT_EQ(console, "QUORIN_ERROR : Cannot Save value\n\r");
    EXPECT_EQ(read("p"), original);
    EXPECT_EQ(config_dir(), std::vector<std::string>{"p"});
}

TEST_F(Config, CommitKeepsModeAndLeavesNoStrayFiles)
{
    write("p", "config t 's'\n");
    ASSERT_EQ(chmod(file("p").c_str(), 0640), 0);
    ASSERT_EQ(config_set("p", "s", "o", "v"), 0);
    ASSERT_EQ(config_add_list("p", "s", "l", "v"), 0);
    struct stat st;
    ASSERT_EQ(stat(file("p").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Neither temporary files nor the lock may look like packages.
    EXPECT_EQ(config_dir(), std::vector<std::string>{"p"});
}

// ------------------------------------------------------------ config_add_list

TEST_F(Config, AddListGivesTheRecordedFile)
{
    write("list_test_config", "config section 'SEC0'\n");
    EXPECT_EQ(console_of([&] {
                  EXPECT_EQ(config_add_list("list_test_config", "SEC0", "list0", "value0"), 0);
                  EXPECT_EQ(config_add_list("list_test_config", "SEC0", "list0", "\"Hello\n, world\""), 0);
              }),
              "");
    EXPECT_EQ(read("list_test_config"), slurp(uci_data("openwrt-uci/shunit2/references/add_list_config.result")));
    EXPECT_EQ(get("list_test_config.SEC0.list0"), "value0");
}

TEST_F(Config, AddListOnPlainOptionKeepsItsValueFirst)
{
    write("p", "config t\n\toption o 'one'\n");
    EXPECT_EQ(config_add_list("p", "@t[0]", "o", "two"), 0);
    EXPECT_EQ(read("p"), "\nconfig t\n\tlist o 'one'\n\tlist o 'two'\n\n");
    EXPECT_EQ(get("p.@t[0].o"), "one");
}

TEST_F(Config, SetsGiveTheRecordedBatchFile)
{
    write("batch", "config section 'SEC0'\nconfig section 'SEC1'\n");
    EXPECT_EQ(config_set("batch", "SEC0", "option0", "value0"), 0);
    EXPECT_EQ(config_set("batch", "SEC0", "option1", "\"Hello,\n  World\""), 0);
    EXPECT_EQ(config_set("batch", "SEC1", "option0", "value1"), 0);
    EXPECT_EQ(read("batch"), slurp(uci_data("openwrt-uci/shunit2/references/batch_set.result")));
}

// ------------------------------------------------------------ several writers

// Each value is one letter repeated; a reader that ever saw a file being
// written would get a parse error, a missing option or a mixed value.
std::string pattern_value(int i)
{
    return std::string(6000, static_cast<char>('a' + i % 26));
}

bool is_pattern(const std::string &v)
{
    return v.size() == 6000 && v.find_first_not_of(v[0]) == std::string::npos && v[0] >= 'a' && v[0] <= 'z';
}

TEST_F(Config, ReaderNeverSeesAHalfWrittenFile)
{
    write("race", "config t 's'\n\toption value '" + pattern_value(0) + "'\n\toption tail 'end'\n");
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int failures = 0;
        for (int i = 1; i <= 300; ++i)
            failures += config_set("race", "s", "value", pattern_value(i).c_str());
        _exit(failures == 0 ? 0 : 1);
    }
    int reads = 0;
    int bad = 0;
    std::string console = console_of([&] {
        int status = 0;
        while (waitpid(writer, &status, WNOHANG) == 0 || reads < 50) {
            std::vector<char> buffer(6001, '\0');
            config_get("race.s.value", buffer.data(), buffer.size());
            char tail[4] = {};
            config_get("race.s.tail", tail, sizeof tail);
            bad += !is_pattern(buffer.data()) || std::strcmp(tail, "end") != 0;
            ++reads;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    });
    EXPECT_EQ(console, "");
    EXPECT_EQ(bad, 0) << "of " << reads << " reads";
    EXPECT_EQ(get("race.s.value", 6001), pattern_value(300));
}

TEST_F(Config, ConcurrentWriterProcessesKeepEachOthersChanges)
{
    write("shared", "config t 's'\n");
    constexpr int kEach = 40;
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                const std::string option = std::string(w == 0 ? "a_" : "b_") + std::to_string(i);
                failures += config_set("shared", "s", option.c_str(), std::to_string(i).c_str());
                failures += config_add_list("shared", "s", w == 0 ? "la" : "lb", std::to_string(i).c_str());
            }
            _exit(failures == 0 ? 0 : 1);
        }
    }
    EXPECT_EQ(wait_status(writers[0]), 0);
    EXPECT_EQ(wait_status(writers[1]), 0);

    UciPackage pkg;
    ASSERT_EQ(uci_read_package(file("shared"), pkg), 0);
    UciSection *sec = uci_find_section(pkg, "s");
    ASSERT_NE(sec, nullptr);
    for (const char *prefix : {"a_", "b_"}) {
        for (int i = 0; i < kEach; ++i) {
            UciOption *opt = uci_find_option(*sec, prefix + std::to_string(i));
            ASSERT_NE(opt, nullptr) << prefix << i << " lost";
            EXPECT_EQ(opt->values[0], std::to_string(i));
        }
    }
    for (const char *list : {"la", "lb"}) {
        UciOption *opt = uci_find_option(*sec, list);
        ASSERT_NE(opt, nullptr);
        ASSERT_EQ(opt->values.size(), static_cast<size_t>(kEach)) << list;
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(opt->values[static_cast<size_t>(i)], std::to_string(i));
    }
}

// Threads of one daemon share a process; the lock must still keep them apart.
TEST_F(Config, ConcurrentWriterThreadsKeepEachOthersChanges)
{
    write("shared", "config t 's'\n");
    constexpr int kEach = 30;
    int failures[2] = {0, 0};
    auto writer = [&](int w) {
        for (int i = 0; i < kEach; ++i) {
            const std::string option = std::string(w == 0 ? "a_" : "b_") + std::to_string(i);
            failures[w] += config_set("shared", "s", option.c_str(), "1");
        }
    };
    std::thread first(writer, 0);
    std::thread second(writer, 1);
    first.join();
    second.join();
    EXPECT_EQ(failures[0] + failures[1], 0);
    for (const char *prefix : {"a_", "b_"}) {
        for (int i = 0; i < kEach; ++i) {
            const std::string path = std::string("shared.s.") + prefix + std::to_string(i);
            EXPECT_EQ(get(path.c_str()), "1") << path << " lost";
        }
    }
}

} // namespace
