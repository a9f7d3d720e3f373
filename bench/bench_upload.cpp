// Upload throughput of post_handler against the local broker: a BLE table of
// 100,000 rows, posting rate 0, batches of 100 and of 1,000 rows. Prints rows
// per second beside the ceiling of one batch per 900 ms loop, CPU seconds per
// 10,000 rows and peak resident memory, and the CPU that a minimal client
// needs to publish the same messages and wait for each completion.
#include "broker.h"
#include "process.h"
#include "sql.h"
#include "test_root.h"

#include "post_handler/batch_upload.h"
#include "post_handler/upload_cursor.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <ctime>
#include <fstream>
#include <mosquitto.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kRows = 100000;
constexpr const char *kClientId = "BENCH0001";

int bench_seconds()
{
    const char *text = std::getenv("QUORIN_BENCH_SECONDS");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : 30;
}

void fill_table(const std::string &path)
{
    sql_exec(path, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS BLE(DT varchar, MAC varchar, RSSI INT, "
                   "PAYLOAD varchar, GPS varchar, GLOCK INT, SPEED INT, DOOR INT, DBID INTEGER PRIMARY KEY "
                   "AUTOINCREMENT);");
    // Rows as the scanner writes them: a 62-digit payload is the largest.
    sql_exec(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
                       ") INSERT INTO BLE SELECT strftime('%Y-%m-%d %H:%M:%S', 1700000000 + i, 'unixepoch'), "
                       "printf('C0FFEE%06X', i), -40 - i % 50, printf('%062X', i * 7919), '48.117302,11.516666', 3, "
                       "i % 120, i % 2, i FROM n;");
}

std::string config_text(int port, const std::string &db, int rows)
{
    return "config mqtt\n\toption mqtt_server_addr '127.0.0.1'\n\toption mqtt_server_port '" + std::to_string(port) +
           "'\n\toption mqtt_qos '1'\n\toption keep_alive_timeout '150'\n\toption mqtt_topic 'bench/ble'\n"
           "\toption mqtt_vehicle_data_topic 'bench/vehicle'\n\toption client_id '" + kClientId +
           "'\n\nconfig ble\n\toption EN_S1 '1'\n\toption PR_S1 '0'\n\toption database_sensor1 '" + db +
           "'\n\toption max_rows_upload_S1 '" + std::to_string(rows) +
           "'\n\nconfig VehicleData\n\toption EN_S2 '0'\n\toption PR_S2 '0'\n\toption database_sensor2 '" + db +
           "'\n\nconfig device\n\toption LHI_RATE '3600'\n";
}

// CPU time of every thread of a process, in seconds (the scheduler's
// nanosecond count: clock ticks are too coarse for a daemon that mostly sleeps).
double cpu_seconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return 0;
    unsigned long long total = 0;
    while (const struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long on_cpu = 0;
        if (in >> on_cpu)
            total += on_cpu;
    }
    closedir(dir);
    return static_cast<double>(total) / 1e9;
}

// Peak resident set of a process in KiB.
long peak_rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

long long last_dbid(const TestRoot &root)
{
    return sql_int(root.at("/tmp/sensor1_lastptr.db"), "SELECT LASTDBID FROM LastPtr WHERE DBID=1", 0);
}

struct RunFigures {
    long long rows = 0;
    double seconds = 0;
    double cpu = 0;
    long peak_kib = 0;
};

RunFigures run_uploader(const Broker &broker, int rows_per_batch)
{
    TestRoot root;
    const std::string db = root.path() + "/s1.db";
    fill_table(db);
    root.write_config("sorviklite_config", config_text(broker.port(), db, rows_per_batch));
    write_file(root.at("/etc/banner"), "F037 1.0.7\nH037 SV1-B\n");
    root.install_tool("ifconfig");
    ProcessOptions options;
    options.env = {{"QUORIN_ROOT", root.path()}};
    options.path_prefix = {root.bin()};
    Process daemon;
    RunFigures figures;
    if (daemon.start(built_program("post_handler"), {"0", "0", "0"}, options) != 0)
        return figures;
    // Timing starts with the first confirmed batch, once the start-up is over.
    if (!eventually([&] { return last_dbid(root) > 0; }, 60s))
        return figures;
    const long long first = last_dbid(root);
    const double cpu_first = cpu_seconds(daemon.pid());
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(bench_seconds());
    while (std::chrono::steady_clock::now() < until && last_dbid(root) < kRows)
        std::this_thread::sleep_for(200ms);
    figures.rows = last_dbid(root) - first;
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.cpu = cpu_seconds(daemon.pid()) - cpu_first;
    figures.peak_kib = peak_rss_kib(daemon.pid());
    daemon.signal(SIGTERM);
    daemon.wait_exit(30s);
    return figures;
}

// The batch messages of the table, built with the uploader's own code.
std::vector<std::string> batch_messages(int rows_per_batch, int batches)
{
    TestRoot root;
    const std::string db = root.path() + "/s1.db";
    fill_table(db);
    sqlite3 *raw = nullptr;
    sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    DbHandle handle(raw);
    SensorChannel channel;
    std::vector<std::string> messages;
    while (static_cast<int>(messages.size()) < batches &&
           query_batch(handle.get(), "BLE", static_cast<uint32_t>(rows_per_batch), channel, append_ble_row) == 0)
        messages.push_back(batch_envelope(kClientId, 1, channel.batch_text));
    return messages;
}

struct Completions {
    std::mutex mutex;
    std::condition_variable done;
    int last = -1;
};

void on_publish(struct mosquitto *, void *context, int mid)
{
    auto *completions = static_cast<Completions *>(context);
    std::lock_guard<std::mutex> lock(completions->mutex);
    completions->last = mid;
    completions->done.notify_all();
}

// CPU seconds of this process to publish every message with QoS 1 and wait
// for its acknowledgement, one at a time.
double minimal_client_cpu(const Broker &broker, const std::vector<std::string> &messages)
{
    Completions completions;
    struct mosquitto *client = mosquitto_new("bench-minimal", true, &completions);
    mosquitto_publish_callback_set(client, on_publish);
    if (mosquitto_connect(client, "127.0.0.1", broker.port(), 150) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS)
        return 0;
    struct timespec start, end;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    for (const std::string &message : messages) {
        int mid = 0;
        std::unique_lock<std::mutex> lock(completions.mutex);
        mosquitto_publish(client, &mid, "bench/ble", static_cast<int>(message.size()), message.data(), 1, false);
        completions.done.wait_for(lock, 10s, [&] { return completions.last == mid; });
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

} // namespace

int main()
{
    mosquitto_lib_init();
    TestRoot root;
    Broker broker(root.path() + "/broker");
    if (broker.start() != 0) {
        std::printf("cannot start the broker\n");
        return 1;
    }
    std::printf("upload of a %d-row BLE table, posting rate 0, QoS 1, %d s per run\n", kRows, bench_seconds());
    std::printf("%10s %12s %12s %14s %12s %14s %8s\n", "rows/batch", "rows/s", "ceiling/s", "cpu s/10k rows",
                "peak RSS KiB", "minimal s/10k", "ratio");
    for (const int rows_per_batch : {100, 1000}) {
        const RunFigures run = run_uploader(broker, rows_per_batch);
        if (run.rows <= 0) {
            std::printf("%10d   no batch confirmed\n", rows_per_batch);
            continue;
        }
        const double rate = static_cast<double>(run.rows) / run.seconds;
        const double ceiling = rows_per_batch / 0.9;
        const double cpu_per_10k = run.cpu * 10000.0 / static_cast<double>(run.rows);
        const auto messages = batch_messages(rows_per_batch, static_cast<int>(run.rows / rows_per_batch));
        const double minimal = minimal_client_cpu(broker, messages) * 10000.0 /
                               static_cast<double>(messages.size() * static_cast<size_t>(rows_per_batch));
        std::printf("%10d %12.1f %12.1f %14.4f %12ld %14.4f %8.1f\n", rows_per_batch, rate, ceiling, cpu_per_10k,
                    run.peak_kib, minimal, minimal > 0 ? cpu_per_10k / minimal : 0.0);
    }
    return 0;
}
