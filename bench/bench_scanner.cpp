// Scanner throughput: the controller stand-in reports 1,000 distinct devices
// as fast as the scanner's socket takes them, over windows of a few seconds.
// Prints reports handled and rows stored per second, CPU per 10,000 stored
// rows and peak memory of the real ble_handler, beside a minimal program that
// inserts the same rows with one prepared statement into the same kind of
// database. Figures only; nothing passes or fails.
#include "gpio_board.h"
#include "proc_cpu.h"
#include "process.h"
#include "sql.h"
#include "test_root.h"

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr int window_seconds = 3;
constexpr int windows = 4;
constexpr const char *beacon_data = "0201061aff4c000215b9407f30f5f8466eaff925556b57fe6d00010002c5";

struct ThreadCpu {
    double scanner = 0;     // every thread of the daemon but the stand-in's
    double controller = 0;  // the controller stand-in's thread
};

ThreadCpu thread_cpu(pid_t pid)
{
    ThreadCpu cpu;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return cpu;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string base = tasks + "/" + entry->d_name;
        std::string comm = read_file(base + "/comm");
        const double seconds = stat_cpu_seconds(base + "/stat");
        if (seconds < 0)
            continue;
        (comm.rfind("hci-controller", 0) == 0 ? cpu.controller : cpu.scanner) += seconds;
    }
    closedir(dir);
    return cpu;
}

long peak_rss_kib(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

unsigned long long stat_value(const std::string &log, const std::string &key)
{
    const size_t at = log.rfind(key + "=");
    return at == std::string::npos ? 0 : std::strtoull(log.c_str() + at + key.size() + 1, nullptr, 10);
}

struct ScannerRun {
    double seconds = 0;
    unsigned long long reports = 0;
    long long rows = 0;
    ThreadCpu cpu;
    long peak_kib = 0;
    std::string synchronous;
};

ScannerRun run_scanner(unsigned per_event)
{
    TestRoot root;
    gpio_board_layout(root.path(), {14});
    GpioBoard board(root.path());
    board.start();
    root.install_tool("hciconfig");
    const std::string history = root.path() + "/s1.db";
    root.write_config("sorviklite_config",
                      "config ble\n\toption en_usb_s1 '1'\n\toption sensor1_baud_rate '115200'\n"
                      "\toption sensor1_dev_name 'ttyS0'\n\toption sensor1_gpio_shutdown '14'\n"
                      "\toption SP_S1_SI '100'\n\toption SP_BT4_SW '100'\n\toption SP_BT4_SD '" +
                          std::to_string(window_seconds) +
                          "'\n\toption EN_S1 '1'\n\toption SR_S1 '0'\n\toption PR_S1 '1000'\n"
                          "\toption max_rows_upload_S1 '100'\n\toption database_sensor1 '" +
                          history + "'\n");
    root.write_config("sorvikv1-vehicle_config", "config vehicle_config\n\toption en_drv_ctrl '0'\n");
    write_file(root.path() + "/scenario", "flood devices 1000 first 20:00:00:00:00:00 rssi -60 pack " +
                                              std::to_string(per_event) + " data " + beacon_data + "\n");
    ProcessOptions options;
    options.env = {{"QUORIN_ROOT", root.path()},
                   {"QUORIN_DELAY_PERCENT", "1"},
                   {"LD_PRELOAD", build_dir() + "/sim/hci/libquorin_hci.so"},
                   {"QUORIN_HCI_SCENARIO", root.path() + "/scenario"},
                   {"QUORIN_HCI_LOG", root.path() + "/hci.log"}};
    options.path_prefix = {root.bin()};
    Process daemon;
    ScannerRun run;
    if (daemon.start(built_program("ble_handler"), {"1"}, options) != 0)
        return run;
    if (!eventually([&] { return read_file(root.path() + "/hci.log").find("scenario start") != std::string::npos; },
                    30s))
        return run;
    const auto started = std::chrono::steady_clock::now();
    const ThreadCpu before = thread_cpu(daemon.pid());
    std::this_thread::sleep_for(std::chrono::seconds(window_seconds * windows));
    const ThreadCpu after = thread_cpu(daemon.pid());
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.peak_kib = peak_rss_kib(daemon.pid());
    daemon.signal(SIGTERM);
    daemon.wait_exit(30s);
    run.cpu.scanner = after.scanner - before.scanner;
    run.cpu.controller = after.controller - before.controller;
    run.reports = stat_value(read_file(root.path() + "/hci.log"), "reports");
    run.rows = sql_int(history, "SELECT COUNT(*) FROM BLE", 0);
    const SqlRows sync = sql_rows(history, "PRAGMA synchronous");
    run.synchronous = sync.empty() ? "?" : sync[0][0];
    board.stop();
    return run;
}

double process_cpu_seconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

struct InsertRun {
    long long rows = 0;
    double seconds = 0;
    double cpu = 0;
    std::string synchronous;
};

// The same rows through one prepared statement, one transaction each, as
// the scanner commits them.
InsertRun run_minimal_insert(long long rows)
{
    TestRoot root;
    const std::string path = root.path() + "/minimal.db";
    InsertRun run;
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE IF NOT EXISTS BLE(DT varchar, MAC varchar, RSSI INT, PAYLOAD varchar, GPS varchar, "
                 "GLOCK INT, SPEED INT, DOOR INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO BLE VALUES (?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
    const std::string payload = std::string(beacon_data);
    char address[13];
    const double cpu_before = process_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    for (long long i = 0; i < rows; ++i) {
        std::snprintf(address, sizeof address, "20%010llX", i % 1000);
        sqlite3_bind_text(insert, 1, "2024-01-01 00:00:00", 19, SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, address, 12, SQLITE_STATIC);
        sqlite3_bind_int(insert, 3, -60);
        sqlite3_bind_text(insert, 4, payload.c_str(), static_cast<int>(payload.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 5, "0.0,0.0", 7, SQLITE_STATIC);
        sqlite3_bind_int(insert, 6, 0);
        sqlite3_bind_int(insert, 7, 0);
        sqlite3_bind_int(insert, 8, 0);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    run.cpu = process_cpu_seconds() - cpu_before;
    run.rows = rows;
    sqlite3_stmt *sync = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &sync, nullptr);
    if (sqlite3_step(sync) == SQLITE_ROW)
        run.synchronous = reinterpret_cast<const char *>(sqlite3_column_text(sync, 0));
    sqlite3_finalize(sync);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return run;
}

// Every insert commits on its own, so the file system's sync cost shows.
const char *file_system_of(const std::string &path)
{
    struct statfs info;
    if (statfs(path.c_str(), &info) != 0)
        return "unknown";
    return info.f_type == 0x01021994 ? "tmpfs" : "a disk file system";
}

void run_all()
{
    const TestRoot where;
    std::printf("scanner: 1,000 devices flooding, %d windows of %d s, SR_S1 0; databases on %s\n", windows,
                window_seconds, file_system_of(where.path()));
    double baseline_cpu_per_10k = 0, baseline_rate = 0;
    const InsertRun minimal = run_minimal_insert(20000);
    if (minimal.rows > 0 && minimal.seconds > 0) {
        baseline_rate = minimal.rows / minimal.seconds;
        baseline_cpu_per_10k = minimal.cpu * 10000.0 / minimal.rows;
    }
    for (unsigned per_event : {1u, 5u}) {
        const ScannerRun run = run_scanner(per_event);
        if (run.seconds <= 0 || run.rows <= 0) {
            std::printf("  %u report(s) per event: the scanner did not run\n", per_event);
            continue;
        }
        const double rows_per_s = run.rows / run.seconds;
        const double cpu_per_10k = run.cpu.scanner * 10000.0 / run.rows;
        std::printf("  %u report(s) per event:\n", per_event);
        std::printf("    reports handled      %10.0f /s (repeats included, %llu in %.1f s)\n",
                    run.reports / run.seconds, run.reports, run.seconds);
        std::printf("    rows stored          %10.1f /s (%lld rows)\n", rows_per_s, run.rows);
        std::printf("    scanner CPU          %10.3f s per 10,000 stored rows (%.2f s in all; controller stand-in "
                    "%.2f s more)\n",
                    cpu_per_10k, run.cpu.scanner, run.cpu.controller);
        std::printf("    peak resident memory %10ld KiB\n", run.peak_kib);
        std::printf("    history synchronous  %10s\n", run.synchronous.c_str());
        if (baseline_rate > 0)
            std::printf("    ratio to minimal     %10.2f rows/s, %.2f CPU per row (scanner / minimal insert)\n",
                        rows_per_s / baseline_rate, cpu_per_10k / baseline_cpu_per_10k);
    }
    std::printf("  minimal insert: %.0f rows/s, %.3f s CPU per 10,000 rows (WAL, synchronous %s, one transaction "
                "per row)\n",
                baseline_rate, baseline_cpu_per_10k, minimal.synchronous.c_str());
}

} // namespace

int main()
{
    // Once where the tests keep their roots, once in memory as /tmp is on
    // the board.
    run_all();
    if (access("/dev/shm", W_OK) == 0) {
        setenv("TMPDIR", "/dev/shm", 1);
        run_all();
    }
    return 0;
}
