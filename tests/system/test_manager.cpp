// The system manager (system/gateway-manager) driven as a real process with
// stand-in daemons, under dash and under BusyBox ash (the board's shell).
#include "process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const char *const kDaemons[] = {"status_handler", "modem_handler", "post_handler", "ble_handler", "gps_handler"};

struct Event {
    double at = 0;
    std::string kind;  // start, exit, stop
    std::string name;
    pid_t pid = 0;
    std::string details;
};

struct Shell {
    const char *label;
    std::vector<std::string> command;  // program and leading arguments
};

void PrintTo(const Shell &shell, std::ostream *os)
{
    *os << shell.label;
}

std::string find_program(const char *name)
{
    for (const char *dir : {"/usr/bin/", "/bin/"}) {
        const std::string candidate = std::string(dir) + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

class ManagerTest : public ::testing::TestWithParam<Shell> {
protected:
    void SetUp() override
    {
        if (GetParam().command.empty() || GetParam().command[0].empty())
            GTEST_SKIP() << GetParam().label << " is not installed";
        // A shell cannot trap a signal that was ignored when it started, and
        // a test run in the background of a script inherits SIGINT ignored.
        std::signal(SIGINT, SIG_DFL);
        programs_ = root_.path() + "/programs";
        make_dirs(programs_);
        const std::string stand_in = read_file(source_dir() + "/tests/system/fake_daemon.sh");
        for (const char *name : kDaemons) {
            const std::string path = programs_ + "/" + name;
            write_file(path, stand_in);
            chmod(path.c_str(), 0755);
        }
    }

    void plan(const std::string &daemon, const std::string &lines)
    {
        write_file(programs_ + "/" + daemon + ".plan", lines);
    }

    // Starts a manager and waits for it to start the daemons (all five
    // unless some cannot be started).
    void start(std::map<std::string, std::string> env = {}, size_t daemons = 5)
    {
        const size_t before = count_starts();
        start_manager(manager_, env);
        ASSERT_TRUE(wait_for_starts(before + daemons, 10s)) << manager_->output();
    }

    // Each test has its own root: the manager stops daemons of its own root
    // only, whatever else runs on the machine.
    void start_manager(std::unique_ptr<Process> &manager, std::map<std::string, std::string> env = {})
    {
        env["QUORIN_PROGRAM_DIR"] = programs_;
        env["QUORIN_ROOT"] = root_.path();
        env.emplace("QUORIN_RESTART_FIRST", "1");
        env.emplace("QUORIN_RESTART_CAP", "2");
        env.emplace("QUORIN_STOP_GRACE", "10");
        env.emplace("QUORIN_PEER_SETTLE", "1");
        ProcessOptions options;
        options.env = env;
        options.path_prefix = path_prefix_;
        options.emulated = false;  // a host shell script, whatever the daemons' target
        std::vector<std::string> command = GetParam().command;
        const std::string program = command.front();
        command.erase(command.begin());
        command.push_back(source_dir() + "/system/gateway-manager");
        manager = std::make_unique<Process>();
        ASSERT_EQ(manager->start(program, command, options), 0);
    }

    size_t count_starts() const
    {
        size_t n = 0;
        for (const Event &e : events())
            n += e.kind == "start";
        return n;
    }

    // A stand-in `date` first on PATH: `date +%s` gives the real time plus
    // the seconds written to clock_offset, as after a step by NTP.
    void install_steppable_date()
    {
        const std::string real = find_program("date");
        ASSERT_FALSE(real.empty());
        const std::string bin = root_.path() + "/clock";
        make_dirs(bin);
        write_file(bin + "/date", "#!/bin/sh\n"
                                  "case $* in\n"
                                  "+%s) echo $(( $(" + real + " +%s) + $(cat " + bin + "/offset 2>/dev/null || echo 0) )) ;;\n"
                                  "*) exec " + real + " \"$@\" ;;\n"
                                  "esac\n");
        chmod((bin + "/date").c_str(), 0755);
        path_prefix_.push_back(bin);
    }

    void step_clock(long seconds) { write_file(root_.path() + "/clock/offset", std::to_string(seconds) + "\n"); }

    std::vector<Event> events() const
    {
        std::vector<Event> out;
        std::istringstream lines(read_file(programs_ + "/events.log"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            Event e;
            words >> e.at >> e.kind >> e.name >> e.pid;
            std::getline(words, e.details);
            if (!e.details.empty() && e.details[0] == ' ')
                e.details.erase(0, 1);
            out.push_back(e);
        }
        return out;
    }

    std::vector<Event> events_of(const std::string &kind, const std::string &name) const
    {
        std::vector<Event> out;
        for (const Event &e : events())
            if (e.kind == kind && e.name == name)
                out.push_back(e);
        return out;
    }

    bool wait_for_starts(size_t count, std::chrono::milliseconds timeout, const std::string &name = "") const
    {
        return eventually(
            [&] {
                size_t n = 0;
                for (const Event &e : events())
                    n += e.kind == "start" && (name.empty() || e.name == name);
                return n >= count;
            },
            timeout);
    }

    // Stops the manager with `sig` and checks that it and every stand-in it
    // ever started are gone.
    void stop_and_check_nothing_left(int sig = SIGTERM)
    {
        ASSERT_EQ(manager_->signal(sig), 0);
        EXPECT_EQ(manager_->wait_exit(30s), 0) << manager_->output();
        for (const Event &e : events())
            EXPECT_FALSE(running(e.pid)) << e.name << " pid " << e.pid << " is still running";
    }

    // Alive and not a zombie: daemons left by a killed manager are reaped by
    // whoever inherits them, perhaps late.
    static bool running(pid_t pid)
    {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
               stat[close + 2] != 'X';
    }

    // The pids of `name` that run now, from every start ever logged.
    std::vector<pid_t> running_copies(const std::string &name) const
    {
        std::vector<pid_t> out;
        for (const Event &e : events_of("start", name))
            if (running(e.pid))
                out.push_back(e.pid);
        return out;
    }

    TestRoot root_;
    std::string programs_;
    std::vector<std::string> path_prefix_;
    std::unique_ptr<Process> manager_;
};

TEST_P(ManagerTest, StartsTheDaemonsInOrderWithTheProcessIdsTheyNeed)
{
    start();
    ASSERT_TRUE(manager_->wait_for_output("started gps_handler", 5s)) << manager_->output();
    // The console lines give the order in which the manager started them (the
    // stand-ins' own log lines may interleave).
    const std::string out = manager_->output();
    size_t last = 0;
    for (const char *name : kDaemons) {
        const size_t at = out.find(std::string("started ") + name);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name << " started out of order";
        last = at;
    }
    const std::string manager_pid = std::to_string(manager_->pid());
    std::map<std::string, Event> first;
    for (const Event &e : events())
        if (e.kind == "start")
            first.emplace(e.name, e);
    ASSERT_EQ(first.size(), 5u);
    EXPECT_EQ(first["status_handler"].details, "");
    EXPECT_EQ(first["modem_handler"].details, manager_pid);
    EXPECT_EQ(first["post_handler"].details, manager_pid + " " + std::to_string(first["status_handler"].pid) + " " +
                                                 std::to_string(first["modem_handler"].pid));
    EXPECT_EQ(first["ble_handler"].details, manager_pid);
    EXPECT_EQ(first["gps_handler"].details, manager_pid);
    stop_and_check_nothing_left();
}

TEST_P(ManagerTest, NotesTheLinkUpSignalAndKeepsRunning)
{
    plan("modem_handler", "link-up\n");
    start();
    EXPECT_TRUE(manager_->wait_for_output("gateway-manager: cellular link up", 5s)) << manager_->output();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(manager_->running());
    EXPECT_EQ(events_of("start", "modem_handler").size(), 1u);
    stop_and_check_nothing_left();
}

TEST_P(ManagerTest, RestartsAnEndedDaemonWithAGrowingDelayCappedAtTheLimit)
{
    plan("ble_handler", "exit 3\nexit 3\nexit 3\n");
    start({{"QUORIN_RESTART_CAP", "3"}});
    ASSERT_TRUE(wait_for_starts(4, 25s, "ble_handler")) << manager_->output();
    const std::string out = manager_->output();
    EXPECT_NE(out.find("ble_handler (pid " + std::to_string(events_of("start", "ble_handler")[0].pid) +
                       ") ended with status 3; restarting in 1 s"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ended with status 3; restarting in 2 s"), std::string::npos) << out;
    EXPECT_NE(out.find("ended with status 3; restarting in 3 s"), std::string::npos) << out;
    const std::vector<Event> starts = events_of("start", "ble_handler");
    const double delays[] = {1, 2, 3};
    for (size_t i = 1; i < 4; ++i)
        EXPECT_GE(starts[i].at - starts[i - 1].at, delays[i - 1] - 0.05) << "restart " << i;
    // The other daemons were left alone.
    EXPECT_EQ(events_of("start", "gps_handler").size(), 1u);
    EXPECT_EQ(events_of("start", "post_handler").size(), 1u);
    stop_and_check_nothing_left();
}

TEST_P(ManagerTest, ConfigurationFailureIsRetriedAtTheCapOnly)
{
    plan("gps_handler", "exit 4\nexit 4\n");
    start({{"QUORIN_RESTART_CAP", "3"}});
    ASSERT_TRUE(wait_for_starts(3, 20s, "gps_handler")) << manager_->output();
    EXPECT_EQ(manager_->count_output("ended with status 4; restarting in 3 s"), 2) << manager_->output();
    const std::vector<Event> starts = events_of("start", "gps_handler");
    EXPECT_GE(starts[1].at - starts[0].at, 2.95);
    EXPECT_GE(starts[2].at - starts[1].at, 2.95);
    stop_and_check_nothing_left();
}

TEST_P(ManagerTest, UploaderIsRestartedWithTheNewIdsOfARestartedPeer)
{
    // Table of the two peers whose ids post_handler holds.
    for (const std::string peer : {"status_handler", "modem_handler"}) {
        SCOPED_TRACE(peer);
        remove((programs_ + "/events.log").c_str());
        plan(peer, "exit 1\n");
        start();
        ASSERT_TRUE(wait_for_starts(2, 10s, "post_handler")) << manager_->output();
        ASSERT_TRUE(eventually([&] { return !events_of("stop", "post_handler").empty(); }, 5s));
        const pid_t new_peer = events_of("start", peer).back().pid;
        EXPECT_EQ(events_of("start", peer).size(), 2u);
        const Event post = events_of("start", "post_handler").back();
        std::istringstream args(post.details);
        std::string manager_pid, status_pid, modem_pid;
        args >> manager_pid >> status_pid >> modem_pid;
        EXPECT_EQ(peer == "status_handler" ? status_pid : modem_pid, std::to_string(new_peer)) << post.details;
        // The old uploader was stopped before the new one started.
        EXPECT_LT(events_of("stop", "post_handler").front().at, post.at);
        EXPECT_NE(manager_->output().find("restarting post_handler with the new process ids"), std::string::npos);
        stop_and_check_nothing_left();
    }
}

TEST_P(ManagerTest, UploaderStartedWhileAPeerIsDownGetsTheManagerInItsPlace)
{
    // status_handler cannot be started at all, so it spends most of its time
    // waiting for its next restart (1, 2, 4 s ...).
    remove((programs_ + "/status_handler").c_str());
    start({{"QUORIN_RESTART_CAP", "8"}}, 4);
    ASSERT_TRUE(manager_->wait_for_output("status_handler (pid", 10s));
    ASSERT_TRUE(manager_->wait_for_output("ended with status 127; restarting in 4 s", 20s)) << manager_->output();
    const pid_t uploader = events_of("start", "post_handler").back().pid;
    const size_t starts = events_of("start", "post_handler").size();
    ASSERT_EQ(kill(uploader, SIGKILL), 0);
    ASSERT_TRUE(wait_for_starts(starts + 1, 5s, "post_handler")) << manager_->output();
    const Event restarted = events_of("start", "post_handler")[starts];
    const std::string manager_pid = std::to_string(manager_->pid());
    const std::string modem_pid = std::to_string(events_of("start", "modem_handler").back().pid);
    EXPECT_EQ(restarted.details, manager_pid + " " + manager_pid + " " + modem_pid);
    // The stand-in peer takes the uploader's signals without harm.
    ASSERT_EQ(kill(manager_->pid(), SIGUSR1), 0);
    ASSERT_EQ(kill(manager_->pid(), SIGUSR2), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(manager_->running());
    stop_and_check_nothing_left();
}

TEST_P(ManagerTest, DaemonKilledFromOutsideIsRestartedAndNamedWithItsSignal)
{
    start();
    const pid_t victim = events_of("start", "ble_handler").front().pid;
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    ASSERT_TRUE(wait_for_starts(2, 10s, "ble_handler")) << manager_->output();
    EXPECT_NE(manager_->output().find("ble_handler (pid " + std::to_string(victim) +
                                     ") ended with status 137 (SIGKILL); restarting in 1 s"),
              std::string::npos)
        << manager_->output();
    stop_and_check_nothing_left();
}

TEST_P(ManagerTest, StopSignalStopsAllFiveUploaderFirstAndWaitsForThem)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        remove((programs_ + "/events.log").c_str());
        start();
        ASSERT_TRUE(manager_->wait_for_output("started gps_handler", 5s));
        stop_and_check_nothing_left(sig);
        for (const char *name : kDaemons)
            ASSERT_EQ(events_of("stop", name).size(), 1u) << name;
        EXPECT_LE(events_of("stop", "post_handler")[0].at, events_of("stop", "status_handler")[0].at);
        EXPECT_NE(manager_->output().find("gateway-manager: all daemons stopped"), std::string::npos);
    }
}

TEST_P(ManagerTest, DaemonThatIgnoresTheStopIsKilledAfterTheGraceTime)
{
    plan("ble_handler", "stubborn\n");
    start({{"QUORIN_STOP_GRACE", "1"}});
    ASSERT_TRUE(manager_->wait_for_output("started gps_handler", 5s));
    const pid_t stubborn = events_of("start", "ble_handler").front().pid;
    stop_and_check_nothing_left();
    EXPECT_NE(manager_->output().find("ble_handler (pid " + std::to_string(stubborn) +
                                     ") did not stop within 1 s; killing it"),
              std::string::npos)
        << manager_->output();
}

// The four daemons after the uploader share one grace time: four stubborn
// ones must not stretch the stop to four graces, past procd's patience.
TEST_P(ManagerTest, DaemonsAfterTheUploaderShareOneGraceTime)
{
    const char *const four[] = {"status_handler", "modem_handler", "ble_handler", "gps_handler"};
    for (const char *name : four)
        plan(name, "stubborn\n");
    start({{"QUORIN_STOP_GRACE", "5"}});
    ASSERT_TRUE(manager_->wait_for_output("started gps_handler", 5s));
    const auto began = std::chrono::steady_clock::now();
    stop_and_check_nothing_left();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    for (const char *name : four)
        EXPECT_NE(manager_->output().find(std::string(name) + " (pid " +
                                         std::to_string(events_of("start", name).front().pid) +
                                         ") did not stop within 5 s; killing it"),
                  std::string::npos)
            << manager_->output();
    // One grace is 5 s; one after another they would take 20 s or more.
    EXPECT_LT(took, 15.0) << manager_->output();
}

// procd signals only the manager; a manager that was SIGKILLed leaves its
// daemons running, and the next one must not add a second set.
TEST_P(ManagerTest, NextManagerStopsTheDaemonsAKilledOneLeftBehind)
{
    start();
    std::map<std::string, pid_t> orphans;
    for (const char *name : kDaemons)
        orphans[name] = events_of("start", name).front().pid;
    ASSERT_EQ(manager_->signal(SIGKILL), 0);
    ASSERT_EQ(manager_->wait_exit(10s), 128 + SIGKILL);
    start();
    ASSERT_TRUE(manager_->wait_for_output("started gps_handler", 10s)) << manager_->output();
    for (const char *name : kDaemons) {
        EXPECT_FALSE(running(orphans[name])) << name << " of the killed manager still runs";
        EXPECT_EQ(running_copies(name).size(), 1u) << name;
        EXPECT_EQ(events_of("stop", name).size(), 1u) << name << " was not asked to stop";
    }
    // The left-behind uploader went first, as in an ordinary stop.
    ASSERT_FALSE(events_of("stop", "post_handler").empty());
    ASSERT_FALSE(events_of("stop", "status_handler").empty());
    EXPECT_LE(events_of("stop", "post_handler")[0].at, events_of("stop", "status_handler")[0].at);

    // A manager started while this one runs leaves it in charge.
    std::unique_ptr<Process> second;
    start_manager(second);
    EXPECT_EQ(second->wait_exit(20s), 1) << second->output();
    EXPECT_NE(second->output().find("another manager (pid " + std::to_string(manager_->pid()) + ") runs"),
              std::string::npos)
        << second->output();
    for (const char *name : kDaemons)
        EXPECT_EQ(running_copies(name).size(), 1u) << name;
    stop_and_check_nothing_left();
}

// Restart delays and the stop grace count seconds since boot: NTP stepping
// the wall clock neither keeps a crashed daemon down nor cuts a stop short.
TEST_P(ManagerTest, WallClockStepsChangeNeitherRestartDelaysNorTheGrace)
{
    install_steppable_date();
    // The board booted with a made-up time a day ahead...
    step_clock(86400);
    plan("post_handler", "slow-stop 3\n");
    start();
    const pid_t victim = events_of("start", "ble_handler").front().pid;
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    ASSERT_TRUE(manager_->wait_for_output("ble_handler (pid " + std::to_string(victim) + ") ended", 10s));
    // ...and NTP sets it right while the daemon waits for its restart.
    step_clock(0);
    EXPECT_TRUE(wait_for_starts(2, 10s, "ble_handler")) << manager_->output();

    // A step forward while the uploader takes its time to stop.
    ASSERT_EQ(manager_->signal(SIGTERM), 0);
    std::this_thread::sleep_for(1s);
    step_clock(86400);
    EXPECT_EQ(manager_->wait_exit(30s), 0) << manager_->output();
    EXPECT_EQ(manager_->output().find("did not stop within"), std::string::npos) << manager_->output();
    EXPECT_EQ(events_of("stop", "post_handler").size(), 1u);
}

// A peer of the uploader that fails at every start must not take the uploader
// down with it each time: the uploader learns the peer's id once it stays up.
TEST_P(ManagerTest, CrashLoopingPeerDoesNotBounceTheUploader)
{
    plan("modem_handler", "exit 1\nexit 1\nexit 1\nexit 1\n");
    start({{"QUORIN_PEER_SETTLE", "3"}});
    ASSERT_TRUE(wait_for_starts(5, 20s, "modem_handler")) << manager_->output();
    ASSERT_TRUE(wait_for_starts(2, 20s, "post_handler")) << manager_->output();
    const Event settled = events_of("start", "modem_handler").back();
    const std::vector<Event> uploads = events_of("start", "post_handler");
    std::istringstream args(uploads[1].details);
    std::string manager_pid, status_pid, modem_pid;
    args >> manager_pid >> status_pid >> modem_pid;
    EXPECT_EQ(modem_pid, std::to_string(settled.pid)) << uploads[1].details;
    EXPECT_GE(uploads[1].at - settled.at, 2.9);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(events_of("start", "post_handler").size(), 2u);
    stop_and_check_nothing_left();
}

TEST_P(ManagerTest, StopSignalDuringAnUploaderRestartStartsNothing)
{
    plan("post_handler", "slow-stop 3\n");
    plan("modem_handler", "exit 1\n");
    start();
    ASSERT_TRUE(manager_->wait_for_output("restarting post_handler with the new process ids", 15s))
        << manager_->output();
    stop_and_check_nothing_left();
    // From the manager's lines: a stand-in stopped at once may not get as far
    // as logging its start.
    EXPECT_EQ(manager_->count_output("started post_handler"), 1) << manager_->output();
    EXPECT_EQ(events_of("stop", "post_handler").size(), 1u);
}

// The init script's shutdown(), run at reboot and power-off, waits for the
// manager's orderly stop, but no longer than procd would.
TEST_P(ManagerTest, InitScriptShutdownWaitsForTheManagerWithinABound)
{
    const struct {
        const char *what;
        const char *ble_plan;
        const char *grace;
        int bound;
        bool manager_gone;
    } cases[] = {
        {"an orderly stop", "slow-stop 2\n", "10", 30, true},
        {"a stop that outlasts the bound", "stubborn\n", "8", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        remove((programs_ + "/events.log").c_str());
        plan("ble_handler", c.ble_plan);
        start({{"QUORIN_STOP_GRACE", c.grace}});
        ASSERT_TRUE(manager_->wait_for_output("started gps_handler", 5s));
        // rc.common's stop under procd: the manager is sent SIGTERM and the
        // call returns at once. A shell without a shutdown() function would
        // find the machine's own shutdown command: never run that.
        const std::string script =
            ". " + source_dir() + "/packaging/openwrt/files/quorin-gateway.init\n"
            "manager_lock=" + root_.path() + "/var/run/gateway-manager.lock\n"
            "term_timeout=" + std::to_string(c.bound) + "\n"
            "stop() { read -r pid <\"$manager_lock/pid\" && kill -TERM \"$pid\"; }\n"
            "case $(type shutdown 2>&1) in *function*) ;; *) echo 'no shutdown function'; exit 3 ;; esac\n"
            "shutdown\n"
            "echo 'shutdown returned'\n";
        std::vector<std::string> command = GetParam().command;
        const std::string shell = command.front();
        command.erase(command.begin());
        command.push_back("-c");
        command.push_back(script);
        Process init;
        ProcessOptions options;
        options.emulated = false;
        ASSERT_EQ(init.start(shell, command, options), 0);
        EXPECT_EQ(init.wait_exit(60s), 0) << init.output() << init.errors();
        EXPECT_NE(init.output().find("shutdown returned"), std::string::npos) << init.output();
        if (c.manager_gone) {
            // Every daemon had finished its orderly stop by then.
            for (const char *name : kDaemons)
                EXPECT_EQ(events_of("stop", name).size(), 1u) << name;
            EXPECT_FALSE(file_exists(root_.path() + "/var/run/gateway-manager.lock"));
        } else {
            EXPECT_TRUE(running(manager_->pid())) << "shutdown waited past its bound";
        }
        EXPECT_EQ(manager_->wait_exit(30s), 0) << manager_->output();
        for (const Event &e : events())
            EXPECT_FALSE(running(e.pid)) << e.name << " pid " << e.pid << " is still running";
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, ManagerTest,
                         ::testing::Values(Shell{"dash", {find_program("dash")}},
                                           Shell{"busybox", {find_program("busybox"), "ash"}}),
                         [](const ::testing::TestParamInfo<Shell> &info) { return std::string(info.param.label); });

}  // namespace
