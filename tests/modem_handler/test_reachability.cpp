// The reachability hosts (built in, or a configured list) and the probe that
// hands a host to the shell without letting the shell parse it.
#include "reachability.h"
#include "shell_command.h"
#include "stop_request.h"

#include "test_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class Hosts : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QUORIN_ROOT", root.path().c_str(), 1);
        quit_flag = 0;
    }
    void TearDown() override
    {
        unsetenv("QUORIN_ROOT");
        quit_flag = 0;
        reachability_hosts = {};
        load_reachability_hosts();
    }
    // Loads the hosts from `config` (no file when empty); returns the console.
    std::string load(const std::string &config)
    {
        if (!config.empty())
            root.write_config("sorviklite_config", config);
        testing::internal::CaptureStdout();
        load_reachability_hosts();
        return testing::internal::GetCapturedStdout();
    }
    std::vector<std::string> hosts() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < reachability_hosts.count; ++i)
            out.emplace_back(reachability_hosts.names[i]);
        return out;
    }
    TestRoot root;
};

const std::vector<std::string> built_in = {"8.8.8.8", "1.1.1.1", "9.9.9.9"};

TEST(HostNames, AcceptOnlyNamesAndAddresses)
{
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"8.8.8.8", true},
        {"gw.fleet-7.internal", true},
        {"fd00::1", true},
        {"::1", true},
        {std::string(253, 'a'), true},
        {std::string(254, 'a'), false},
        {"", false},
        {"-f", false},  // would reach ping as an option
        {"host name", false},
        {"a;reboot", false},
        {"$(reboot)", false},
        {"`reboot`", false},
        {"a|b", false},
        {"a\nb", false},
        {"h\xc3\xa9te", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(host_name_ok(c.text.c_str()), c.ok) << c.text;
}

TEST_F(Hosts, BuiltInWithoutConfiguration)
{
    EXPECT_EQ(load(""), "");
    EXPECT_EQ(hosts(), built_in);
    EXPECT_EQ(load("config device\n\toption other 'x'\n"), "");
    EXPECT_EQ(hosts(), built_in);
}

TEST_F(Hosts, ConfiguredListReplacesTheBuiltInOnes)
{
    EXPECT_EQ(load("config device\n\tlist reachability_host '10.1.0.1'\n\tlist reachability_host 'probe.lan'\n"),
              "reachability_host\t\t= 10.1.0.1\n\rreachability_host\t\t= probe.lan\n\r");
    EXPECT_EQ(hosts(), (std::vector<std::string>{"10.1.0.1", "probe.lan"}));
}

TEST_F(Hosts, OnlyTheFirstDeviceSectionCounts)
{
    load("config device\n\tlist reachability_host '10.1.0.1'\nconfig device\n\tlist reachability_host '10.2.0.1'\n");
    EXPECT_EQ(hosts(), std::vector<std::string>{"10.1.0.1"});
}

TEST_F(Hosts, InvalidEntriesAreDroppedWithoutEchoingThem)
{
    const std::string out = load("config device\n\tlist reachability_host '$(reboot)'\n"
                                 "\tlist reachability_host '10.1.0.1'\n\tlist reachability_host '-f'\n");
    EXPECT_EQ(out, "QUORIN_ERROR : Invalid reachability_host entry 1 ignored\n\r"
                   "QUORIN_ERROR : Invalid reachability_host entry 3 ignored\n\r"
                   "reachability_host\t\t= 10.1.0.1\n\r");
    EXPECT_EQ(hosts(), std::vector<std::string>{"10.1.0.1"});
}

TEST_F(Hosts, NoValidEntryKeepsTheBuiltInOnes)
{
    EXPECT_EQ(load("config device\n\tlist reachability_host 'a b'\n"),
              "QUORIN_ERROR : Invalid reachability_host entry 1 ignored\n\r"
              "QUORIN_ERROR : No valid reachability_host, using the built-in hosts\n\r");
    EXPECT_EQ(hosts(), built_in);
}

TEST_F(Hosts, ListLongerThanTheTableKeepsItsHead)
{
    std::string config = "config device\n";
    for (int i = 1; i <= max_reachability_hosts + 2; ++i)
        config += "\tlist reachability_host '10.0.0." + std::to_string(i) + "'\n";
    const std::string out = load(config);
    EXPECT_NE(out.find("QUORIN_ERROR : More than 8 reachability_host entries, entry 9 ignored\n\r"), std::string::npos);
    EXPECT_NE(out.find("entry 10 ignored"), std::string::npos);
    ASSERT_EQ(reachability_hosts.count, max_reachability_hosts);
    EXPECT_STREQ(reachability_hosts.names[7], "10.0.0.8");
}

TEST_F(Hosts, MalformedPackageKeepsTheBuiltInOnes)
{
    const std::string out = load("config device\n\tlist reachability_host '10.1.0.1\n");
    EXPECT_NE(out.find("QUORIN_ERROR : "), std::string::npos);
    EXPECT_EQ(hosts(), built_in);
}

// The probe, run through the shell with stand-in ping on PATH.
class Probe : public Hosts {
protected:
    void SetUp() override
    {
        Hosts::SetUp();
        root.install_tool("ping");
        saved_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        setenv("PATH", (root.bin() + ":" + saved_path).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", saved_path.c_str(), 1);
        Hosts::TearDown();
    }
    std::string saved_path;
};

TEST_F(Probe, StopsAtTheFirstHostThatAnswers)
{
    load("config device\n\tlist reachability_host '10.0.0.1'\n\tlist reachability_host '10.0.0.2'\n"
         "\tlist reachability_host '10.0.0.3'\n");
    root.script_tool("ping", "1\n0\n");
    EXPECT_EQ(check_reachability(), 0);
    EXPECT_EQ(root.tool_calls("ping"),
              (std::vector<std::string>{"ping 10.0.0.1 -c 2 -W 10", "ping 10.0.0.2 -c 2 -W 10"}));
}

TEST_F(Probe, FailsWhenNoHostAnswersOrAStopIsPending)
{
    load("");
    root.set_tool_status("ping", 1);
    EXPECT_EQ(check_reachability(), 1);
    EXPECT_EQ(root.tool_calls("ping").size(), 3u);
    root.set_tool_status("ping", 0);
    quit_flag = 1;
    EXPECT_EQ(check_reachability(), 1);
    EXPECT_EQ(root.tool_calls("ping").size(), 3u) << "no probe once a stop is pending";
}

TEST_F(Probe, ArgumentNeverReachesTheShellAsCode)
{
    const std::string marker = root.path() + "/tmp/ran";
    for (const std::string &hostile : {"x; touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
                                       "x\ntouch " + marker, "x' ; touch '" + marker}) {
        EXPECT_EQ(run_shell("test \"$1\" = \"$EXPECTED\"", hostile.c_str()), 1) << hostile;
        setenv("EXPECTED", hostile.c_str(), 1);
        EXPECT_EQ(run_shell("test \"$1\" = \"$EXPECTED\"", hostile.c_str()), 0) << hostile;
        unsetenv("EXPECTED");
        EXPECT_FALSE(file_exists(marker)) << hostile;
    }
}

TEST_F(Probe, ExitStatusDecides)
{
    EXPECT_EQ(run_shell("exit 0"), 0);
    EXPECT_EQ(run_shell("exit 3"), 1);
    EXPECT_EQ(run_shell("kill -TERM $$"), 1);
    EXPECT_EQ(run_shell("ifconfig_that_does_not_exist 2>/dev/null"), 1);
}

} // namespace
