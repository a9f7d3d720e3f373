// The system manager (system/gateway-manager) driven as a real process with
// stand-in daemons, under dash and under BusyBox ash (the board's shell).
#include "process.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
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
        // Generous: a loaded machine may take its time over five shell starts.
        ASSERT_TRUE(wait_for_starts(before + daemons, 30s)) << manager_->output();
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

// A reboot that comes while a stop by hand is under way (SIGTERM, then the
// shutdown's SIGHUP) cuts the orderly stop over to the short one.
TEST_P(ManagerTest, HangupDuringAnOrderlyStopCutsItShort)
{
    plan("post_handler", "stubborn\n");
    plan("ble_handler", "stubborn\n");
    start({{"QUORIN_STOP_GRACE", "30"}, {"QUORIN_SHUTDOWN_GRACE", "3"}});
    ASSERT_TRUE(manager_->wait_for_output("started gps_handler", 5s));
    // The stand-ins ignore the stop only once they have read their plan.
    std::this_thread::sleep_for(2s);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_EQ(manager_->signal(SIGTERM), 0);
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(manager_->signal(SIGHUP), 0);
    EXPECT_EQ(manager_->wait_exit(40s), 0) << manager_->output();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The orderly stop alone would wait 30 s for the uploader.
    EXPECT_LT(took, 15.0) << manager_->output();
    EXPECT_NE(manager_->output().find("stopping all daemons at once"), std::string::npos) << manager_->output();
    for (const char *name : {"post_handler", "ble_handler"})
        EXPECT_NE(manager_->output().find(std::string(name) + " (pid " +
                                         std::to_string(events_of("start", name).front().pid) +
                                         ") did not stop within 3 s; killing it"),
                  std::string::npos)
            << manager_->output();
    for (const Event &e : events())
        EXPECT_FALSE(running(e.pid)) << e.name << " pid " << e.pid << " is still running";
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
// down with it each time, nor leave it signalling the pid of the first failed
// copy (a pid that the system gives to some other process sooner or later):
// once the peer's restart has failed too, the uploader gets the manager in its
// place, and the peer's id once it stays up.
TEST_P(ManagerTest, CrashLoopingPeerIsStoodInForThenFollowedOnceItStaysUp)
{
    plan("modem_handler", "exit 1\nexit 1\nexit 1\nexit 1\n");
    start({{"QUORIN_PEER_SETTLE", "3"}});
    ASSERT_TRUE(wait_for_starts(5, 20s, "modem_handler")) << manager_->output();
    ASSERT_TRUE(wait_for_starts(3, 20s, "post_handler")) << manager_->output();
    const std::string manager_pid = std::to_string(manager_->pid());
    const Event settled = events_of("start", "modem_handler").back();
    const std::vector<Event> uploads = events_of("start", "post_handler");
    const auto modem_arg = [](const Event &e) {
        std::istringstream args(e.details);
        std::string manager, status, modem;
        args >> manager >> status >> modem;
        return modem;
    };
    EXPECT_EQ(modem_arg(uploads[0]), std::to_string(events_of("start", "modem_handler")[0].pid));
    EXPECT_EQ(modem_arg(uploads[1]), manager_pid) << "stood in for after the failed restarts";
    EXPECT_EQ(modem_arg(uploads[2]), std::to_string(settled.pid));
    EXPECT_GE(uploads[2].at - settled.at, 2.9);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(events_of("start", "post_handler").size(), 3u) << "bounced with every failure";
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

// ble_handler's reset and scan failures (statuses 1 and 3) make the manager
// send status_handler its BLE-failure signal; other ends do not. Statuses that
// are no signal are not named as one (BusyBox's `kill -l 255` answers 127).
TEST_P(ManagerTest, BleFailuresAloneMakeStatusHandlerBlink)
{
    plan("ble_handler", "exit 1\nexit 2\nexit 3\nexit 255\nexit 4\n");
    start();
    ASSERT_TRUE(wait_for_starts(6, 30s, "ble_handler")) << manager_->output();
    const std::string out = manager_->output();
    const std::vector<Event> starts = events_of("start", "ble_handler");
    const struct {
        int status;
        bool blinks;
    } cases[] = {{1, true}, {2, false}, {3, true}, {255, false}, {4, false}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string ended = "ble_handler (pid " + std::to_string(starts[i].pid) + ") ended with status " +
                                  std::to_string(cases[i].status) + "; restarting";
        const size_t at = out.find(ended);
        ASSERT_NE(at, std::string::npos) << ended << "\n" << out;
        const std::string blink = "gateway-manager: BLE failure: SIGPIPE";
        const size_t next = out.find("gateway-manager: ", at + ended.size());
        EXPECT_EQ(out.compare(next, blink.size(), blink) == 0, cases[i].blinks)
            << "status " << cases[i].status << "\n" << out;
    }
    EXPECT_EQ(out.find("(SIG127)"), std::string::npos) << out;
    ASSERT_TRUE(eventually([&] { return events_of("signal", "status_handler").size() >= 2; }, 5s));
    std::this_thread::sleep_for(500ms);
    const std::vector<Event> blinks = events_of("signal", "status_handler");
    EXPECT_EQ(blinks.size(), 2u);
    for (const Event &e : blinks)
        EXPECT_EQ(e.details, "PIPE");
    stop_and_check_nothing_left();
}

// The lock is one the kernel drops with its holder: what a dead manager left
// (its pid file, the lock file, the directory an older manager used) and
// processes that merely look like a manager keep no one out, and two managers
// started together against it run one set of daemons.
TEST_P(ManagerTest, OneManagerWhateverAnEarlierOneLeftBehind)
{
    // A dead holder's traces, and a slow mv, with which the old takeover of a
    // stale lock let both of two contenders through.
    Process gone;
    ProcessOptions quiet;
    quiet.emulated = false;
    ASSERT_EQ(gone.start("/bin/true", {}, quiet), 0);
    ASSERT_EQ(gone.wait_exit(5s), 0);
    const std::string dead = std::to_string(gone.pid());
    make_dirs(root_.path() + "/var/run/gateway-manager.lock");
    write_file(root_.path() + "/var/run/gateway-manager.lock/pid", dead + "\n");
    write_file(root_.path() + "/var/run/gateway-manager.pid", dead + "\n");
    write_file(root_.path() + "/var/lock/gateway-manager.lock", dead + "\n");
    const std::string slow = root_.path() + "/slow";
    make_dirs(slow);
    write_file(slow + "/mv", "#!/bin/sh\nsleep 1\nexec " + find_program("mv") + " \"$@\"\n");
    chmod((slow + "/mv").c_str(), 0755);
    path_prefix_.push_back(slow);

    std::unique_ptr<Process> first, second;
    start_manager(first);
    start_manager(second);
    ASSERT_TRUE(eventually([&] { return !first->running() || !second->running(); }, 20s))
        << first->output() << second->output();
    std::unique_ptr<Process> &loser = first->running() ? second : first;
    manager_ = std::move(first->running() ? first : second);
    EXPECT_EQ(loser->wait_exit(5s), 1) << loser->output();
    EXPECT_NE(loser->output().find("another manager (pid " + std::to_string(manager_->pid()) + ") runs"),
              std::string::npos)
        << loser->output();
    ASSERT_TRUE(wait_for_starts(5, 10s)) << manager_->output();
    std::this_thread::sleep_for(1s);
    for (const char *name : kDaemons)
        EXPECT_EQ(running_copies(name).size(), 1u) << name;
    stop_and_check_nothing_left();

    // Anything whose command line names the manager (a `tail -f` of its log,
    // an editor), even under the pid the last manager wrote down, is not one.
    Process lookalike;
    ASSERT_EQ(lookalike.start("/bin/sh", {"-c", "sleep 60", "tail -f /tmp/gateway-manager.log"}, quiet), 0);
    write_file(root_.path() + "/var/run/gateway-manager.pid", std::to_string(lookalike.pid()) + "\n");
    make_dirs(root_.path() + "/var/run/gateway-manager.lock");
    write_file(root_.path() + "/var/run/gateway-manager.lock/pid", std::to_string(lookalike.pid()) + "\n");
    remove((programs_ + "/events.log").c_str());
    start();
    for (const char *name : kDaemons)
        EXPECT_EQ(running_copies(name).size(), 1u) << name;
    stop_and_check_nothing_left();
}


// The package as installed on a board: the init script run through stand-ins
// of rc.common and procd (tests/system/board), which start the manager as
// procd does, log its output and restart it when its definition changes, and
// run the service's triggers on a config.change event.
class BoardTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        if (IsSkipped())
            return;
        state_ = root_.path() + "/procd";
        make_dirs(state_);
        for (const char *dir : {"/etc/init.d", "/usr/sbin"})
            make_dirs(root_.path() + dir);
        const std::string files = source_dir() + "/packaging/openwrt/files";
        write_file(init_script(), read_file(files + "/quorin-gateway.init"));
        for (const char *package : {"sorviklite_config", "sorvikv1-vehicle_config"})
            write_file(config(package), read_file(files + "/" + package));
        write_file(root_.path() + "/usr/sbin/gateway-manager", read_file(source_dir() + "/system/gateway-manager"));
        chmod((root_.path() + "/usr/sbin/gateway-manager").c_str(), 0755);
        path_prefix_.push_back(source_dir() + "/tests/system/board/bin");
    }

    void TearDown() override
    {
        if (IsSkipped())
            return;
        // Nothing started through the stand-in is a child of this process.
        for (pid_t pid : managers_seen_)
            kill(pid, SIGKILL);
        for (const Event &e : events())
            kill(e.pid, SIGKILL);
    }

    std::string init_script() const { return root_.path() + "/etc/init.d/quorin-gateway"; }
    std::string config(const std::string &package) const { return root_.path() + "/etc/config/" + package; }
    std::string syslog() const { return read_file(state_ + "/syslog"); }

    // Runs a command the way the board would, with the tests' settings in the
    // environment; returns its status and how long it took.
    int run(const std::vector<std::string> &words, double *took = nullptr, std::string *out = nullptr)
    {
        std::vector<std::string> command = GetParam().command;
        const std::string shell = command.front();
        command.erase(command.begin());
        command.insert(command.end(), words.begin(), words.end());
        std::string label = GetParam().command[0];
        for (size_t i = 1; i < GetParam().command.size(); ++i)
            label += " " + GetParam().command[i];
        ProcessOptions options;
        options.emulated = false;
        options.path_prefix = path_prefix_;
        options.env = {{"QUORIN_ROOT", root_.path()},         {"QUORIN_PROGRAM_DIR", programs_},
                       {"PROCD_STATE", state_},               {"STANDIN_SYSLOG", state_ + "/syslog"},
                       {"STANDIN_SHELL", label},              {"QUORIN_RESTART_FIRST", "1"},
                       {"QUORIN_RESTART_CAP", "2"},           {"QUORIN_PEER_SETTLE", "1"}};
        for (const auto &e : env_)
            options.env[e.first] = e.second;
        Process p;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(p.start(shell, command, options), 0);
        const int status = p.wait_exit(120s);
        if (took != nullptr)
            *took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        if (out != nullptr)
            *out = p.output() + p.errors();
        return status;
    }

    int service(const std::string &action, double *took = nullptr, std::string *out = nullptr)
    {
        return run({source_dir() + "/tests/system/board/rc.common", init_script(), action}, took, out);
    }

    int reload_config() { return run({source_dir() + "/tests/system/board/bin/reload_config"}); }

    // The manager procd runs now, 0 while none has been started.
    pid_t manager_pid()
    {
        const pid_t pid = std::atoi(read_file(state_ + "/quorin-gateway/pid.instance1").c_str());
        if (pid > 0 && running(pid))
            managers_seen_.push_back(pid);
        return pid;
    }

    // Starts the service and waits for its five daemons.
    void start_service()
    {
        const size_t before = count_starts();
        ASSERT_EQ(service("start"), 0);
        ASSERT_TRUE(wait_for_starts(before + 5, 30s)) << syslog();
        ASSERT_GT(manager_pid(), 0);
    }

    void edit(const std::string &package, const std::string &from, const std::string &to)
    {
        std::string text = read_file(config(package));
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        // Replaced by a rename, as `uci commit` does.
        ASSERT_TRUE(write_file(config(package) + ".new", text));
        ASSERT_EQ(rename((config(package) + ".new").c_str(), config(package).c_str()), 0);
    }

    std::string state_;
    std::map<std::string, std::string> env_;
    std::vector<pid_t> managers_seen_;
};

// A setting changed with `uci commit` reaches the daemons after
// `reload_config` (what LuCI's Save & Apply does) or a reload of the service:
// procd restarts the manager. The broker state that post_handler itself
// writes into the same package, and edits that change no setting, restart
// nothing.
TEST_P(BoardTest, SettingChangesRestartTheDaemonsAndTheUploadersOwnWritesDoNot)
{
    start_service();
    ASSERT_EQ(reload_config(), 0);  // the baseline, as at boot
    const struct {
        const char *what;
        const char *package;
        const char *from;
        const char *to;
        bool by_reload_config;  // else /etc/init.d/quorin-gateway reload
        bool restarts;
    } cases[] = {
        {"the broker", "sorviklite_config", "option mqtt_server_addr '127.0.0.1'",
         "option mqtt_server_addr 'broker.example.net'", true, true},
        {"post_handler's mqtt_status", "sorviklite_config", "option mqtt_status '0'", "option mqtt_status '1'", true,
         false},
        {"comments and quoting, as uci commit rewrites them", "sorviklite_config",
         "\t# Broker TCP port. Required (post_handler). Default 1883.\n\toption mqtt_server_port '1883'",
         "\toption mqtt_server_port \"1883\"", true, false},
        {"the driver's device", "sorvikv1-vehicle_config", "option macList ''", "option macList 'C0FFEE123456'",
         false, true},
        {"the sensor 2 period", "sorviklite_config", "option SR_S2 '5'", "option SR_S2 '7'", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t before = manager_pid();
        const size_t starts = count_starts();
        edit(c.package, c.from, c.to);
        if (c.by_reload_config)
            ASSERT_EQ(reload_config(), 0);
        else
            ASSERT_EQ(service("reload"), 0);
        if (c.restarts) {
            ASSERT_TRUE(wait_for_starts(starts + 5, 20s)) << syslog();
            EXPECT_NE(manager_pid(), before);
            for (const char *name : kDaemons)
                EXPECT_EQ(running_copies(name).size(), 1u) << name;
        } else {
            std::this_thread::sleep_for(3s);
            EXPECT_EQ(manager_pid(), before);
            EXPECT_EQ(count_starts(), starts) << syslog();
        }
    }
    // post_handler's own write of mqtt_status rewrites the whole file as the
    // configuration writer lays it out: no comments, one blank line before
    // each section.
    {
        SCOPED_TRACE("the uploader's rewrite of the file");
        const pid_t before = manager_pid();
        const size_t starts = count_starts();
        std::istringstream lines(read_file(config("sorviklite_config")));
        std::string line, rewritten;
        while (std::getline(lines, line)) {
            const size_t text = line.find_first_not_of(" \t");
            if (text == std::string::npos || line[text] == '#')
                continue;
            if (line.compare(0, 7, "config ") == 0)
                rewritten += "\n";
            if (line.find("option mqtt_status") != std::string::npos)
                line = "\toption mqtt_status '0'";
            rewritten += line + "\n";
        }
        ASSERT_TRUE(write_file(config("sorviklite_config") + ".new", rewritten + "\n"));
        ASSERT_EQ(rename((config("sorviklite_config") + ".new").c_str(), config("sorviklite_config").c_str()), 0);
        ASSERT_EQ(reload_config(), 0);
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(manager_pid(), before);
        EXPECT_EQ(count_starts(), starts) << syslog();
    }
    ASSERT_EQ(service("stop"), 0);
    ASSERT_TRUE(eventually([&] { return !running(manager_pid()); }, 20s));
}

// At reboot procd runs the service's shutdown for at most 15 s, then signals
// and kills everything. All five get their stop signal at once, a daemon that
// does not end in time is killed, and shutdown returns within 12 s even when
// the manager itself cannot finish.
TEST_P(BoardTest, ShutdownStopsAllFiveAtOnceAndReturnsWithinTwelveSeconds)
{
    const struct {
        const char *what;
        const char *slow;  // daemon and its plan
        const char *plan;
        const char *manager_grace;  // QUORIN_SHUTDOWN_GRACE, "" for the default
        bool manager_finishes;
    } cases[] = {
        {"a slow uploader", "post_handler", "slow-stop 3\n", "", true},
        {"a daemon that ignores the stop", "ble_handler", "stubborn\n", "", true},
        {"a manager that cannot finish in time", "ble_handler", "stubborn\n", "40", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        remove((programs_ + "/events.log").c_str());
        remove((state_ + "/syslog").c_str());
        plan(c.slow, c.plan);
        env_.clear();
        if (*c.manager_grace != '\0')
            env_["QUORIN_SHUTDOWN_GRACE"] = c.manager_grace;
        start_service();
        const pid_t manager = manager_pid();
        double took = 0;
        std::string out;
        ASSERT_EQ(service("shutdown", &took, &out), 0) << out;
        EXPECT_LT(took, 12.0) << out << syslog();
        if (c.manager_finishes) {
            EXPECT_FALSE(running(manager)) << syslog();
            for (const Event &e : events())
                EXPECT_FALSE(running(e.pid)) << e.name << " pid " << e.pid << " is still running";
            // Signalled together: nobody waited for the slow one.
            const double slow_end = std::string(c.slow) == "post_handler"
                                        ? events_of("stop", "post_handler").at(0).at
                                        : 1e12;
            for (const char *name : kDaemons) {
                if (name == std::string(c.slow))
                    continue;
                ASSERT_EQ(events_of("stop", name).size(), 1u) << name << "\n" << syslog();
                EXPECT_LT(events_of("stop", name)[0].at, slow_end - 2) << name;
            }
            if (std::string(c.plan) == "stubborn\n") {
                EXPECT_NE(syslog().find("did not stop within 7 s; killing it"), std::string::npos) << syslog();
            }
        } else {
            EXPECT_GE(took, 9.5) << "returned before the manager had its chance";
            EXPECT_NE(out.find("still stopping"), std::string::npos) << out;
            // What the halt after it does.
            kill(manager, SIGKILL);
        }
        ASSERT_TRUE(eventually([&] { return !running(manager); }, 10s));
        for (const Event &e : events())
            kill(e.pid, SIGKILL);
    }
}

// Under procd each daemon's console reaches the system log under its own
// name, without the CR of its "\n\r" line ends; the manager's own lines keep
// its name, and the pid it names for a daemon is the daemon's own.
TEST_P(BoardTest, EachDaemonLogsUnderItsOwnName)
{
    start_service();
    ASSERT_TRUE(eventually(
        [&] {
            const std::string log = syslog();
            for (const char *name : kDaemons)
                if (log.find(std::string(name) + ": " + name + " console: running\n") == std::string::npos)
                    return false;
            return true;
        },
        10s))
        << syslog();
    const std::string log = syslog();
    EXPECT_EQ(log.find('\r'), std::string::npos) << log;
    const std::string manager = "gateway-manager[" + std::to_string(manager_pid()) + "]: gateway-manager: ";
    for (const char *name : kDaemons) {
        const pid_t pid = events_of("start", name).at(0).pid;
        EXPECT_NE(log.find(manager + "started " + name + " (pid " + std::to_string(pid) + ")"), std::string::npos)
            << name << "\n" << log;
    }
    // The pid the manager holds is the one it signals and watches.
    const pid_t victim = events_of("start", "gps_handler").at(0).pid;
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    ASSERT_TRUE(wait_for_starts(2, 10s, "gps_handler")) << syslog();
    EXPECT_NE(syslog().find(manager + "gps_handler (pid " + std::to_string(victim) + ") ended with status 137"),
              std::string::npos)
        << syslog();
    ASSERT_EQ(service("stop"), 0);
    ASSERT_TRUE(eventually([&] { return !running(manager_pid()); }, 20s));
}

// The first-boot script puts both histories on flash where the board can
// hold them (a file system that takes the write-ahead log, with room for both
// limits twice over), keeps /tmp elsewhere, and leaves a configuration that
// someone changed alone. Mount tables and free space are stand-ins.
TEST_P(BoardTest, FirstBootPutsTheHistoriesOnFlashWhereTheBoardCanHoldThem)
{
    const std::string nand = "/dev/root /rom squashfs ro 0 0\n"
                             "/dev/ubi0_1 /overlay ubifs rw,noatime 0 0\n"
                             "overlayfs:/overlay / overlay rw,noatime 0 0\n"
                             "tmpfs /tmp tmpfs rw,nosuid,nodev,noatime 0 0\n";
    const std::string nor = "/dev/root /rom squashfs ro 0 0\n"
                            "/dev/mtdblock6 /overlay jffs2 rw,noatime 0 0\n"
                            "overlayfs:/overlay / overlay rw,noatime 0 0\n"
                            "tmpfs /tmp tmpfs rw,nosuid,nodev,noatime 0 0\n";
    const std::string card = "/dev/sda1 /mnt/sda1 ext4 rw,relatime 0 0\n";
    const std::string f2fs = "/dev/root /rom squashfs ro 0 0\n"
                             "/dev/loop0 /overlay f2fs rw,lazytime 0 0\n"
                             "overlayfs:/overlay / overlay rw,noatime 0 0\n";
    const std::string ext4_root = "/dev/root / ext4 rw,noatime 0 0\ntmpfs /tmp tmpfs rw 0 0\n";
    // Both limits are 10 MiB as shipped: 40 MiB (40960 KiB) are needed.
    const struct {
        const char *what;
        std::string mounts;
        const char *free;  // "<mount point> <KiB>" lines
        const char *sensor1_before;
        const char *dir;  // where both histories end up
    } cases[] = {
        {"NAND, room", nand, "/overlay 60000\n/tmp 60000\n", "/tmp/sensor1.db", "/root/quorin"},
        {"NAND, just enough", nand, "/overlay 40960\n", "/tmp/sensor1.db", "/root/quorin"},
        {"NAND, room short", nand, "/overlay 40959\n", "/tmp/sensor1.db", "/tmp"},
        {"NOR", nor, "/overlay 900000\n", "/tmp/sensor1.db", "/tmp"},
        {"NOR with a card", nor + card, "/overlay 900000\n/mnt/sda1 900000\n", "/tmp/sensor1.db", "/mnt/sda1/quorin"},
        {"NOR with a full card", nor + card, "/overlay 900000\n/mnt/sda1 100\n", "/tmp/sensor1.db", "/tmp"},
        {"f2fs overlay", f2fs, "/overlay 900000\n", "/tmp/sensor1.db", "/root/quorin"},
        {"ext4 root file system", ext4_root, "/ 900000\n", "/tmp/sensor1.db", "/root/quorin"},
        {"changed by someone", nand, "/overlay 900000\n", "/data/s1.db", ""},
    };
    const std::string shipped = read_file(source_dir() + "/packaging/openwrt/files/sorviklite_config");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string config_text = shipped;
        const std::string from = "option database_sensor1 '/tmp/sensor1.db'";
        config_text.replace(config_text.find(from), from.size(),
                            "option database_sensor1 '" + std::string(c.sensor1_before) + "'");
        ASSERT_TRUE(write_file(config("sorviklite_config"), config_text));
        write_file(root_.path() + "/mounts", c.mounts);
        write_file(root_.path() + "/free", c.free);
        env_ = {{"QUORIN_MOUNTS", root_.path() + "/mounts"}, {"STANDIN_DF", root_.path() + "/free"}};
        std::string out;
        EXPECT_EQ(run({source_dir() + "/packaging/openwrt/files/quorin-gateway.defaults"}, nullptr, &out), 0) << out;
        const std::string after = read_file(config("sorviklite_config"));
        if (*c.dir == '\0') {
            EXPECT_EQ(after, config_text);
            continue;
        }
        for (const char *file : {"sensor1.db", "sensor2.db"}) {
            const std::string option = std::string("option database_") + (file[6] == '1' ? "sensor1" : "sensor2") +
                                       " '" + c.dir + "/" + file + "'";
            EXPECT_NE(after.find(option), std::string::npos) << option << "\n" << out;
        }
        if (std::string(c.dir) != "/tmp") {
            struct stat st;
            EXPECT_EQ(stat((root_.path() + c.dir).c_str(), &st), 0) << c.dir << " not created";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, ManagerTest,
                         ::testing::Values(Shell{"dash", {find_program("dash")}},
                                           Shell{"busybox", {find_program("busybox"), "ash"}}),
                         [](const ::testing::TestParamInfo<Shell> &info) { return std::string(info.param.label); });

INSTANTIATE_TEST_SUITE_P(Shells, BoardTest,
                         ::testing::Values(Shell{"dash", {find_program("dash")}},
                                           Shell{"busybox", {find_program("busybox"), "ash"}}),
                         [](const ::testing::TestParamInfo<Shell> &info) { return std::string(info.param.label); });

}  // namespace
