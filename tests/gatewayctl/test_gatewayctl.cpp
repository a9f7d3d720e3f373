// gatewayctl status: run as a process against a private root with prepared
// configuration and databases, and with stand-in processes named like the
// daemons.
#include "config_view.h"
#include "power_off.h"
#include "process.h"
#include "sql.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <sqlite3.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Builds configuration files and SQLite stores under a private root, runs gatewayctl as a child
// process with QUORIN_ROOT pointing there, and checks its report text and exit status.
// GatewayctlTest writes the configuration before each test; a test that needs data then calls
// fill_stores, and run starts the tool, waits for it and collects its output. RunningDaemons adds
// long-sleeping processes, so that the process table is under the test's control too. The mount
// table verdict and the masking of list options are checked by direct calls instead.
const char *const kBleTable =
    "CREATE TABLE IF NOT EXISTS BLE(DT varchar, MAC varchar, RSSI INT, PAYLOAD varchar, GPS varchar, GLOCK INT, "
    "SPEED INT, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);";
const char *const kVehicleTable =
    "CREATE TABLE IF NOT EXISTS VEHICLEDATA(DT varchar, ALTITUDE INT, SPEED INT, GPS varchar, GLOCK INT, COG "
    "varchar, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);";
// A single row holds the upload position: LASTDBID is compared with the DBID of the history rows.
const char *const kCursorTable =
    "CREATE TABLE IF NOT EXISTS LastPtr(LASTDBID INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);";

// googletest creates a new fixture object for each test, so configuration, stores and program
// copies made under root_ by one test are not seen by another.
class GatewayctlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_config("'1'", "secret-Pa55");
        root_.write_config("sorvikv1-vehicle_config",
                           "config vehicle_config\n\toption en_drv_ctrl '0'\n\toption macList 'C0FFEE123456'\n");
    }

    // Replaces the whole package, so a test can call it again after SetUp. `pr_s1` is inserted as
    // it stands and must bring its own quotes, while `password` is put between quotes here.
    void write_config(const std::string &pr_s1, const std::string &password)
    {
        root_.write_config("sorviklite_config",
                           "config mqtt\n"
                           "\toption mqtt_server_addr '127.0.0.1'\n"
                           "\toption mqtt_server_port '1883'\n"
                           "\toption mqtt_username 'fleet'\n"
                           "\toption mqtt_password '" + password + "'\n"
                           "\toption client_id 'SV-TEST-1'\n"
                           "\toption mqtt_status '1'\n"
                           "config ble\n"
                           "\toption EN_S1 '1'\n"
                           "\toption PR_S1 " + pr_s1 + "\n"
                           "\toption database_sensor1 '" + sensor1() + "'\n"
                           "config VehicleData\n"
                           "\toption EN_S2 '0'\n"
                           "\toption PR_S2 '20'\n"
                           "\toption database_sensor2 '" + sensor2() + "'\n");
    }

    // The configuration and fill_stores both take the path from here, so the tool looks for the
    // history where the test has put it.
    std::string sensor1() const { return root_.at("/data/sensor1.db"); }
    std::string sensor2() const { return root_.at("/data/sensor2.db"); }

    // A failed ASSERT returns from this helper only; the calling test is marked as failed but
    // carries on.
    void fill_stores()
    {
        // SQLite creates a missing database file but not a missing directory.
        make_dirs(root_.at("/data"));
        std::string ble = std::string("PRAGMA journal_mode=WAL;") + kBleTable;
        // The NULL in the last column lets SQLite assign DBID, so i = 0..4 become DBID 1..5 with
        // times 08:00:00 to 08:00:04.
        for (int i = 0; i < 5; ++i)
            ble += "INSERT INTO BLE VALUES('2026-03-01 08:00:0" + std::to_string(i) +
                   "','C0FFEE00000" + std::to_string(i) + "',-61,'0201','48.117302,11.516666',3,42,1,NULL);";
        ASSERT_TRUE(sql_exec(sensor1(), ble));
        // LASTDBID 3 means that rows 1 to 3 are uploaded, which leaves DBID 4 and 5 pending.
        ASSERT_TRUE(sql_exec(root_.at("/tmp/sensor1_lastptr.db"),
                             std::string("PRAGMA journal_mode=WAL;") + kCursorTable + "INSERT INTO LastPtr VALUES (3,1);"));
        // Altitude 523, speed 42, GLOCK 3, course 54.70 and DOOR 255 are distinct values, so a
        // report that mixes up two columns fails its check.
        ASSERT_TRUE(sql_exec(root_.at("/tmp/gps_values.db"),
                             std::string("PRAGMA journal_mode=WAL;") + kVehicleTable +
                                 "INSERT INTO VEHICLEDATA VALUES ('2026-03-01 08:00:09',523,42,"
                                 "'48.117302,11.516666',3,'54.70',255,1);"));
    }

    // Runs gatewayctl with `args`; returns its exit status and fills `out`.
    int run(const std::vector<std::string> &args, std::string &out, std::string *err = nullptr)
    {
        Process tool;
        ProcessOptions options;
        options.env = {{"QUORIN_ROOT", root_.path()}};
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(tool.start(built_program("gatewayctl"), args, options), 0);
        const int status = tool.wait_exit(60s);
        out = tool.output();
        if (err != nullptr)
            *err = tool.errors();
        return status;
    }

    // Drops the exit status, which depends on the running daemons, for tests that only care about
    // the text.
    std::string status_report()
    {
        std::string out;
        run({"status"}, out);
        return out;
    }

    TestRoot root_;
};

// The line of `report` that starts (after indentation) with `label`.
std::string line_of(const std::string &report, const std::string &label, int nth = 0)
{
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find_first_not_of(' ');
        // nth-- comes last in the condition, so it counts down only on lines that match the label.
        // With nth = 1 the first match compares 1 with 0 and is passed over, and the second is
        // returned.
        if (at != std::string::npos && line.compare(at, label.size(), label) == 0 && nth-- == 0)
            return line;
    }
    // An absent line gives an empty string, in which a search for expected text finds nothing, so
    // the caller's check fails as it should.
    return "";
}

// What a power-off leaves of a history, told from the board's mount table.
TEST(PowerOff, TheMountHoldingTheHistoryDecides)
{
    // The root is an overlay whose writes land in /overlay, so a path below / has to be judged by
    // the ubifs mounted there and not by the type "overlay".
    const std::string nand = "/dev/root /rom squashfs ro 0 0\n"
                             "proc /proc proc rw 0 0\n"
                             "/dev/ubi0_1 /overlay ubifs rw,noatime 0 0\n"
                             "overlayfs:/overlay / overlay rw,noatime,lowerdir=/,upperdir=/overlay/upper 0 0\n"
                             "tmpfs /tmp tmpfs rw,nosuid,nodev,noatime 0 0\n"
                             "/dev/mmcblk0p1 /mnt/mmcblk0p1 ext4 rw,relatime 0 0\n";
    // The overlay line names no upperdir here, yet the jffs2 mount on /overlay must still be
    // found.
    const std::string nor = "/dev/root /rom squashfs ro 0 0\n"
                            "/dev/mtdblock6 /overlay jffs2 rw,noatime 0 0\n"
                            "overlayfs:/overlay / overlay rw,noatime 0 0\n"
                            "tmpfs /tmp tmpfs rw,nosuid,nodev,noatime 0 0\n";
    const std::string ext4_root = "/dev/root / ext4 rw,noatime 0 0\ntmpfs /tmp tmpfs rw 0 0\n";
    const struct {
        const char *what;
        // Literals in the table become temporary strings whose lifetime is extended to that of the
        // array, so this reference stays valid throughout the loop.
        const std::string &mounts;
        // The mount point must match whole path components: /tmpfiles/sensor1.db belongs to the
        // root overlay and is kept, although its name begins with /tmp.
        const char *path;
        PowerOff kind;
        const char *fs_type;
    } cases[] = {
        {"the shipped default", nand, "/tmp/sensor1.db", PowerOff::lost, "tmpfs"},
        {"/tmp's name as a prefix only", nand, "/tmpfiles/sensor1.db", PowerOff::kept, "ubifs"},
        {"NAND overlay", nand, "/root/quorin/sensor1.db", PowerOff::kept, "ubifs"},
        {"a card", nand, "/mnt/mmcblk0p1/quorin/sensor2.db", PowerOff::kept, "ext4"},
        {"NOR overlay", nor, "/root/quorin/sensor1.db", PowerOff::unusable, "jffs2"},
        {"ext4 root file system", ext4_root, "/root/quorin/sensor1.db", PowerOff::kept, "ext4"},
        {"an overlay without its upper layer listed", "overlayfs:/overlay / overlay rw 0 0\n", "/root/s.db",
         PowerOff::unknown, ""},
        {"no mount table", "", "/tmp/sensor1.db", PowerOff::unknown, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const PowerOffVerdict v = power_off_verdict(c.mounts, c.path);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.fs_type, c.fs_type);
    }
}

TEST_F(GatewayctlTest, ReportsBufferedRowsCursorVehicleRowAndBroker)
{
    fill_stores();
    std::string out;
    // The configuration and stores are complete, so the missing processes alone account for status
    // 1.
    EXPECT_EQ(run({"status"}, out), 1) << "no daemon runs";
    EXPECT_NE(line_of(out, "mqtt_status").find("1 (connected)"), std::string::npos) << out;
    EXPECT_NE(line_of(out, "Sensor 1").find("enabled, posting every 1 s, history limit 1 MiB"), std::string::npos)
        << out;
    EXPECT_NE(line_of(out, "LASTDBID").find("3"), std::string::npos) << out;
    EXPECT_NE(line_of(out, "rows buffered").find("5, oldest 2026-03-01 08:00:00"), std::string::npos) << out;
    // The cursor is at 3, so DBID 4 and 5 remain. The older of them was inserted with i = 3, hence
    // 08:00:03.
    EXPECT_NE(line_of(out, "not uploaded").find("2, oldest 2026-03-01 08:00:03"), std::string::npos) << out;
    EXPECT_NE(line_of(out, "history file").find("of 1 MiB"), std::string::npos) << out;
    // No mount table under the test root: nothing is claimed.
    EXPECT_NE(line_of(out, "power-off").find("unknown"), std::string::npos) << out;
    // Sensor 2 has neither a cursor nor a history file yet.
    EXPECT_NE(line_of(out, "LASTDBID", 1).find("not created yet"), std::string::npos) << out;
    // Searched in the whole report because the text sought begins with the path of the file, not
    // with a line label.
    EXPECT_NE(out.find(sensor2() + " not created yet"), std::string::npos) << out;
    EXPECT_NE(line_of(out, "position").find("48.117302,11.516666, altitude 523 m"), std::string::npos) << out;
    EXPECT_NE(line_of(out, "speed").find("42 km/h, course 54.70"), std::string::npos) << out;
    EXPECT_NE(line_of(out, "fix").find("3 (3D fix)"), std::string::npos) << out;
    EXPECT_NE(line_of(out, "doors").find("255 (a door input cannot be read)"), std::string::npos) << out;
    // Options are listed as package, section type with index, and option name.
    EXPECT_NE(out.find("sorvikv1-vehicle_config.@vehicle_config[0].macList = C0FFEE123456"), std::string::npos);
}

TEST_F(GatewayctlTest, NeverShowsThePassword)
{
    const struct {
        std::string password;
        std::string shown;
    } cases[] = {{"secret-Pa55", "********"}, {"", ""}};
    // The configuration is rewritten for each case, and the tool reads it afresh in a new process.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password);
        write_config("'1'", c.password);
        const std::string out = status_report();
        // Searching for an empty string succeeds at position 0, so the absence check makes sense
        // only for a password that is set.
        if (!c.password.empty()) {
            EXPECT_EQ(out.find(c.password), std::string::npos) << out;
        }
        // The line break pins the end of the value: an unset password must show as empty, not as
        // asterisks. The mask has eight characters for an eleven-character password, so it does
        // not give away the length.
        EXPECT_NE(out.find("sorviklite_config.@mqtt[0].mqtt_password = " + c.shown + "\n"), std::string::npos) << out;
    }
    // Any option named like a password is a secret, wherever it is.
    UciPackage pkg;
    const std::string text = "config extra\n\toption wifi_password 'x1'\n\tlist admin_password 'a'\n\tlist admin_password 'b'\n";
    ASSERT_EQ(uci_parse_text(text.data(), text.size(), "extra", pkg), 0);
    const std::vector<std::string> lines = config_lines(pkg);
    // ASSERT, because the next lines index both elements. A list option yields one line with each
    // of its values masked, so two options give two lines and not three.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "@extra[0].wifi_password = ********");
    EXPECT_EQ(lines[1], "@extra[0].admin_password = ********, ********");
}

TEST_F(GatewayctlTest, FlagsAHistoryFileAtItsLimit)
{
    fill_stores();
    // A bit over 1 MiB of payload.
    ASSERT_TRUE(sql_exec(sensor1(), "INSERT INTO BLE VALUES('2026-03-01 08:01:00','C0FFEE000009',-61,"
                                    "hex(randomblob(600000)),'0.0,0.0',0,0,0,NULL);"
                                    "PRAGMA wal_checkpoint(TRUNCATE);"));
    // hex() writes two characters per byte, so 600000 random bytes become 1200000 characters, more
    // than the 1048576 bytes of 1 MiB. The TRUNCATE checkpoint has moved them from the write-ahead
    // log into the history file itself, so that file alone is over the limit.
    const std::string out = status_report();
    EXPECT_NE(line_of(out, "history file").find("LIMIT REACHED"), std::string::npos) << out;
}

// Name, size, modification time and contents of every file under `dir`.
std::string tree_snapshot(const std::string &dir)
{
    std::string snapshot;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened counts as empty.
    if (d == nullptr)
        return snapshot;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    closedir(d);
    // readdir promises no order; without sorting, two snapshots of the same tree could differ.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link to a directory is not descended into.
        lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            // A directory adds its path and contents but not its own modification time.
            snapshot += path + "/\n" + tree_snapshot(path);
            continue;
        }
        // The nanosecond time catches a file rewritten with the same contents, and the hash
        // catches changed contents under an unchanged size and time.
        snapshot += path + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(std::hash<std::string>()(read_file(path))) +
                    "\n";
    }
    return snapshot;
}

TEST_F(GatewayctlTest, ChangesAndCreatesNothingWithOrWithoutAWriterAttached)
{
    // Without any store yet: nothing gets created.
    std::string before = tree_snapshot(root_.path());
    status_report();
    EXPECT_EQ(tree_snapshot(root_.path()), before);

    fill_stores();
    before = tree_snapshot(root_.path());
    const std::string idle = status_report();
    // An ordinary connection to a database in WAL mode can create -wal and -shm files beside it
    // even when it only reads; the snapshot would show them as new entries.
    EXPECT_EQ(tree_snapshot(root_.path()), before) << "stores nobody holds open";
    EXPECT_NE(line_of(idle, "rows buffered").find("5,"), std::string::npos) << idle;

    // A daemon holds the history file open in WAL mode and has committed rows
    // that are still only in the log.
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open(sensor1().c_str(), &writer), SQLITE_OK);
    // With automatic checkpoints off, the sixth row stays in the log. A reader that looks at the
    // main file alone would still count five.
    ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0; INSERT INTO BLE VALUES('2026-03-01 08:00:07',"
                                   "'C0FFEE000007',-61,'','0.0,0.0',0,0,0,NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Taken with the writer already connected, so its -wal and -shm files are part of the expected
    // state.
    before = tree_snapshot(root_.path());
    const std::string busy = status_report();
    EXPECT_EQ(tree_snapshot(root_.path()), before) << "stores a writer holds open";
    EXPECT_NE(line_of(busy, "rows buffered").find("6,"), std::string::npos) << busy;
    // Closed only after the comparison: when the last connection closes, SQLite checkpoints the
    // log and removes it, which would change the tree.
    sqlite3_close(writer);
}

TEST_F(GatewayctlTest, ReadsConsistentlyWhileADaemonKeepsWriting)
{
    fill_stores();
    // Atomic because this thread sets it while the writer thread reads it.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        sqlite3 *db = nullptr;
        sqlite3_open(sensor1().c_str(), &db);
        // Waits up to 5 s for a lock; without this, a statement that meets a lock would fail at
        // once.
        sqlite3_busy_timeout(db, 5000);
        while (!stop) {
            // The DELETE keeps the table small so that each report stays quick: with MAX(DBID) =
            // 60 it removes the rows below 10 and leaves 10 to 60, which is 51 rows.
            sqlite3_exec(db, "INSERT INTO BLE VALUES('2026-03-01 08:00:08','C0FFEE000008',-61,'','0.0,0.0',0,0,0,NULL);"
                             "DELETE FROM BLE WHERE DBID < (SELECT MAX(DBID) - 50 FROM BLE);",
                         nullptr, nullptr, nullptr);
            std::this_thread::sleep_for(2ms);
        }
        sqlite3_close(db);
    });
    for (int i = 0; i < 5; ++i) {
        const std::string out = status_report();
        EXPECT_EQ(out.find("unreadable"), std::string::npos) << out;
        // The row count changes from run to run, so only the presence of the line is checked.
        EXPECT_NE(line_of(out, "rows buffered"), "") << out;
    }
    // The writer must be told to stop before join, or join would wait forever. The loop above uses
    // EXPECT so that a failure still gets here; destroying a thread that has not been joined ends
    // the whole program.
    stop = true;
    writer.join();
}

// Stand-ins for the daemons: a copy of sleep under each daemon's name, so the
// kernel gives the process that command name.
class RunningDaemons : public GatewayctlTest {
protected:
    void start_named(const std::string &name, const std::string &root, std::vector<std::unique_ptr<Process>> &into)
    {
        const std::string program = root_.at("/programs/" + name);
        // Later starts under the same name reuse the copy, which a running process may be
        // executing.
        if (!file_exists(program)) {
            make_dirs(root_.at("/programs"));
            write_file(program, read_file("/bin/sleep"));
            chmod(program.c_str(), 0755);
        }
        auto p = std::make_unique<Process>();
        ProcessOptions options;
        options.emulated = false;
        options.env = {{"QUORIN_ROOT", root}};
        ASSERT_EQ(p->start(program, {"60"}, options), 0);
        // Stored only after a successful start; `into` then owns the process, and the order of
        // calls decides its index.
        into.push_back(std::move(p));
    }
};

TEST_F(RunningDaemons, ListsTheDaemonsAndManagerOfItsOwnRootOnly)
{
    std::vector<std::unique_ptr<Process>> mine, others;
    for (const char *name : {"status_handler", "modem_handler", "post_handler", "ble_handler"})
        start_named(name, root_.path(), mine);
    // Has the right name but another root, so the report must still list gps_handler as not
    // running.
    start_named("gps_handler", "/somewhere/else", others);
    // The manager is a script run by a shell.
    write_file(root_.at("/programs/gateway-manager"), "sleep 60\n");
    auto manager = std::make_unique<Process>();
    ProcessOptions options;
    options.emulated = false;
    options.env = {{"QUORIN_ROOT", root_.path()}};
    // The process runs the shell's program, so the manager's name appears only in the script path
    // among its arguments.
    ASSERT_EQ(manager->start("/bin/sh", {root_.at("/programs/gateway-manager")}, options), 0);
    // Gives the new processes time to show up under their own names before the process table is
    // read.
    std::this_thread::sleep_for(300ms);

    std::string out;
    EXPECT_EQ(run({"status"}, out), 1) << out;
    const char *const names[] = {"status_handler", "modem_handler", "post_handler", "ble_handler"};
    // `mine` was filled in the same order as `names`, so index i refers to the same daemon in
    // both.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NE(line_of(out, names[i]).find("running      pid " + std::to_string(mine[i]->pid())),
                  std::string::npos)
            << out;
    EXPECT_NE(line_of(out, "gps_handler").find("NOT RUNNING"), std::string::npos) << out;
    EXPECT_NE(line_of(out, "gateway-manager").find("pid " + std::to_string(manager->pid())), std::string::npos)
        << out;

    // The gps_handler of the other root is still held in `others`. Status 0 below therefore also
    // shows that it is not counted as a second copy.
    start_named("gps_handler", root_.path(), mine);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(run({"status"}, out), 0) << out;
    EXPECT_EQ(out.find("NOT RUNNING"), std::string::npos) << out;
}

// A broken process table gets its own exit status, so a script on the board
// can tell "something is down" from "two sets fight over the lines" and from
// "nothing restarts the daemons any more".
TEST_F(RunningDaemons, ExitStatusTellsCopiesAndOrphansFromMissingDaemons)
{
    std::vector<std::unique_ptr<Process>> daemons, extra;
    for (const char *name : {"status_handler", "modem_handler", "post_handler", "ble_handler", "gps_handler"})
        start_named(name, root_.path(), daemons);
    std::unique_ptr<Process> manager, second_manager;
    const auto start_manager = [&](std::unique_ptr<Process> &into) {
        write_file(root_.at("/programs/gateway-manager"), "sleep 60\n");
        into = std::make_unique<Process>();
        ProcessOptions options;
        options.emulated = false;
        options.env = {{"QUORIN_ROOT", root_.path()}};
        ASSERT_EQ(into->start("/bin/sh", {root_.at("/programs/gateway-manager")}, options), 0);
    };
    // Waiting after SIGKILL collects the child, which would otherwise stay in the process table as
    // a zombie. The reset leaves an empty slot, so the indices of the other daemons do not shift.
    const auto stop = [](std::unique_ptr<Process> &p) {
        if (p) {
            p->signal(SIGKILL);
            p->wait_exit(10s);
            p.reset();
        }
    };
    // Each step changes the process table and names the status it must give.
    const struct {
        const char *what;
        // Runs when the loop reaches the step, not when the table is built, so extra.back() is
        // evaluated after the second gps_handler was added. The steps build on each other and
        // cannot be reordered.
        std::function<void()> change;
        // Where several conditions hold, copies win over a missing manager, and a missing manager
        // wins over a missing daemon: a copy without a manager gives 3, and ble_handler gone
        // without a manager gives 4, not 1.
        int status;
    } steps[] = {
        {"five daemons, no manager", [] {}, 4},
        {"five daemons and their manager", [&] { start_manager(manager); }, 0},
        {"a second gps_handler", [&] { start_named("gps_handler", root_.path(), extra); }, 3},
        {"the copy without the manager", [&] { stop(manager); }, 3},
        {"the copy gone again", [&] { stop(extra.back()); }, 4},
        {"two managers", [&] { start_manager(manager); start_manager(second_manager); }, 3},
        {"one manager", [&] { stop(second_manager); }, 0},
        {"ble_handler gone", [&] { stop(daemons[3]); }, 1},
        {"ble_handler gone and no manager", [&] { stop(manager); }, 4},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        std::string out;
        // A started or killed process may take a moment to show in the process table, so the tool
        // is run again until the status fits or 5 s have passed. `out` keeps the last report for
        // the failure message.
        EXPECT_TRUE(eventually([&] { return run({"status"}, out) == step.status; }, 5s)) << out;
    }
}

TEST_F(GatewayctlTest, CommandLine)
{
    const struct {
        // Without arguments the tool reports as it does for "status", so the first case gives 1
        // because no daemon runs. An unknown command and a surplus argument both count as usage
        // errors.
        std::vector<std::string> args;
        int status;
        const char *text; // in stdout, or stderr for usage errors
    } cases[] = {
        {{}, 1, "Processes"},
        {{"--help"}, 0, "Usage:"},
        {{"stats"}, 2, "Usage:"},
        {{"status", "extra"}, 2, "Usage:"},
    };
    for (const auto &c : cases) {
        std::string out, err;
        EXPECT_EQ(run(c.args, out, &err), c.status);
        // Requested help belongs on stdout with status 0; the same text after a usage error
        // belongs on stderr with status 2.
        EXPECT_NE((c.status == 2 ? err : out).find(c.text), std::string::npos) << out << err;
    }
}

}  // namespace
