// Upload of a 100,000-row backlog by post_handler, as a process, against the
// local broker: BLE rows as the scanner writes them, and vehicle rows of a
// moving vehicle; plain and compressed (mqtt_compress).
//
// 1. Drain over an emulated cellular link (the test proxy: 1 Mbit/s each way,
//    150 ms round trip) with the shipped configuration (50 rows per batch,
//    posting rate 10 s), catch-up on and off: rows per second drained beside
//    the link's capacity in rows (its byte rate divided by the bytes that
//    crossed it towards the broker per row).
// 2. CPU per 10,000 rows on the loopback, beside a minimal program doing the
//    same job: rows read with a prepared statement, the same JSON built, each
//    batch published with QoS 1 and its completion awaited (and, in a second
//    column, the cursor row updated after each batch, as the uploader does).
// 3. Peak resident memory of the uploader in every run.
// 4. zlib levels 1, 6 and 9 on the same batch texts: bytes per row and CPU
//    per 10,000 rows of the compression alone, to choose the level.
// 5. Pings per LHI_RATE period while the backlog drains (one is the aim: a
//    loop without pauses must not send more, a wait for a slow batch fewer).
//
// Every run lasts QUORIN_BENCH_SECONDS (default 30; at least three posting
// periods) from the first confirmed batch, or until the backlog is gone.
#include "broker.h"
#include "process.h"
#include "sql.h"
#include "tcp_proxy.h"
#include "test_root.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <mosquitto.h>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace std::chrono_literals;

namespace {

constexpr int kRows = 100000;
constexpr const char *kClientId = "BENCH0001";
constexpr const char *kTopic = "bench/ble";
// 1 Mbit/s each way, 75 ms each way.
constexpr LinkShape kCellular = {125000, 125000, 75};
// Short enough that a run spans several ping periods.
constexpr int kLhiRate = 5;

int bench_seconds()
{
    const char *text = std::getenv("QUORIN_BENCH_SECONDS");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : 30;
}

// Vehicle rows as the history logger writes them once a second while the
// vehicle moves: position, speed, course and altitude change every row.
void fill_vehicle_table(const std::string &path)
{
    sql_exec(path, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS VEHICLEDATA(DT varchar, ALTITUDE INT, "
                   "SPEED INT, GPS varchar, GLOCK INT, COG varchar,DOOR INT, DBID INTEGER PRIMARY KEY "
                   "AUTOINCREMENT);");
    sql_exec(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
                       ") INSERT INTO VEHICLEDATA SELECT strftime('%Y-%m-%d %H:%M:%S', 1700000000 + i, 'unixepoch'), "
                       "500 + (i / 7) % 40, 30 + (i * 7) % 61, printf('%.6f,%.6f', 48.117302 + i * 0.000021, "
                       "11.516666 + i * 0.000034), 3, printf('%.2f', (i * 3) % 360 + 0.25 * (i % 4)), (i / 600) % 2, "
                       "i FROM n;");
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

struct Setup {
    const char *label;
    bool over_link;   // through the emulated cellular link
    int rows_per_batch;
    int posting_rate; // PR_S1 or PR_S2, seconds
    const char *catch_up;
    int sensor = 1;   // 1 BLE, 2 vehicle data
    const char *compress = "0";
};

std::string config_text(int port, const std::string &db, const Setup &setup)
{
    return "config mqtt\n\toption mqtt_server_addr '127.0.0.1'\n\toption mqtt_server_port '" + std::to_string(port) +
           "'\n\toption mqtt_qos '1'\n\toption keep_alive_timeout '150'\n\toption mqtt_topic '" + kTopic +
           "'\n\toption mqtt_vehicle_data_topic 'bench/vehicle'\n\toption client_id '" + kClientId +
           "'\n\toption catch_up '" + setup.catch_up + "'\n\toption mqtt_compress '" + setup.compress +
           "'\n\nconfig ble\n\toption EN_S1 '" + (setup.sensor == 1 ? "1" : "0") + "'\n\toption PR_S1 '" +
           std::to_string(setup.posting_rate) + "'\n\toption database_sensor1 '" + db +
           "'\n\toption max_rows_upload_S1 '" + std::to_string(setup.rows_per_batch) +
           "'\n\nconfig VehicleData\n\toption EN_S2 '" + (setup.sensor == 2 ? "1" : "0") + "'\n\toption PR_S2 '" +
           std::to_string(setup.posting_rate) + "'\n\toption database_sensor2 '" + db +
           "'\n\nconfig device\n\toption LHI_RATE '" + std::to_string(kLhiRate) + "'\n";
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

long long last_dbid(const TestRoot &root, int sensor)
{
    return sql_int(root.at("/tmp/sensor" + std::to_string(sensor) + "_lastptr.db"),
                   "SELECT LASTDBID FROM LastPtr WHERE DBID=1", 0);
}

struct RunFigures {
    long long rows = 0;
    double seconds = 0;
    double cpu = 0;
    long peak_kib = 0;
    uint64_t wire_bytes = 0; // towards the broker, over the link
    double pings_per_period = 0;
    std::string first_message;
};

RunFigures run_uploader(const Broker &broker, const Setup &setup)
{
    RunFigures figures;
    TestRoot root;
    const std::string db = root.path() + "/s1.db";
    if (setup.sensor == 1)
        fill_table(db);
    else
        fill_vehicle_table(db);
    TcpProxy link("127.0.0.1", broker.port());
    if (setup.over_link) {
        if (link.start() != 0) {
            std::fprintf(stderr, "cannot start the link\n");
            return figures;
        }
        link.shape(kCellular);
    }
    MqttSubscriber subscriber;
    if (subscriber.start(broker.port(), "#") != 0) {
        std::fprintf(stderr, "cannot subscribe\n");
        return figures;
    }
    root.write_config("sorviklite_config", config_text(setup.over_link ? link.port() : broker.port(), db, setup));
    write_file(root.at("/etc/banner"), "F037 1.0.7\nH037 SV1-B\n");
    root.install_tool("ifconfig");
    ProcessOptions options;
    options.env = {{"QUORIN_ROOT", root.path()}};
    options.path_prefix = {root.bin()};
    Process daemon;
    if (daemon.start(built_program("post_handler"), {"0", "0", "0"}, options) != 0) {
        std::fprintf(stderr, "cannot start post_handler\n");
        return figures;
    }
    // Timing starts with a confirmed batch, once the start-up is over...
    if (!eventually([&] { return last_dbid(root, setup.sensor) > 0; }, 120s)) {
        std::fprintf(stderr, "no batch confirmed; post_handler said:\n%s\n", daemon.output().c_str());
        return figures;
    }
    // ...and the second one: the first batch goes out at the connection, so
    // the gap to the next one is not yet the daemon's rhythm.
    const long long connected = last_dbid(root, setup.sensor);
    if (!eventually([&] { return connected >= kRows || last_dbid(root, setup.sensor) != connected; }, 120s)) {
        std::fprintf(stderr, "one batch confirmed, then none\n");
        return figures;
    }
    const long long first = last_dbid(root, setup.sensor);
    const uint64_t wire_first = link.bytes_to_server();
    const double cpu_first = cpu_seconds(daemon.pid());
    const auto start = std::chrono::steady_clock::now();
    // At least three posting periods, so that a run without catch-up shows
    // its rhythm.
    const auto until = start + std::chrono::seconds(std::max(bench_seconds(), 3 * setup.posting_rate));
    // The rate runs from the first confirmed batch to the last one seen, so
    // that a slow rhythm (one batch per posting period) is not cut mid-period.
    long long seen = first;
    auto seen_at = start;
    uint64_t wire_seen = wire_first;
    double cpu_seen = cpu_first;
    while (std::chrono::steady_clock::now() < until && seen < kRows) {
        std::this_thread::sleep_for(100ms);
        const long long now_dbid = last_dbid(root, setup.sensor);
        if (now_dbid != seen) {
            seen = now_dbid;
            seen_at = std::chrono::steady_clock::now();
            wire_seen = link.bytes_to_server();
            cpu_seen = cpu_seconds(daemon.pid());
        }
    }
    figures.rows = seen - first;
    figures.seconds = std::chrono::duration<double>(seen_at - start).count();
    figures.cpu = cpu_seen - cpu_first;
    figures.peak_kib = peak_rss_kib(daemon.pid());
    figures.wire_bytes = wire_seen - wire_first;
    int pings = 0;
    for (const MqttMessage &message : subscriber.messages("/Logs/Info")) {
        if (message.payload.find("\"Tag\":\"Ping\"") != std::string::npos && message.arrived >= start &&
            message.arrived <= seen_at)
            ++pings;
    }
    if (figures.seconds >= kLhiRate)
        figures.pings_per_period = pings * kLhiRate / figures.seconds;
    const std::vector<std::string> payloads = subscriber.payloads(kTopic);
    if (!payloads.empty())
        figures.first_message = payloads.front();
    daemon.signal(SIGTERM);
    daemon.wait_exit(30s);
    subscriber.stop();
    return figures;
}

// ------------------------------------------------------------ the baseline

void append_escaped(std::string &out, const unsigned char *text)
{
    for (; text != nullptr && *text != '\0'; ++text) {
        const unsigned char c = *text;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out += static_cast<char>(c);
        }
    }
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

struct Baseline {
    double cpu = 0;
    long long rows = 0;
    std::string first_message;
};

// The least a program can do for the uploader's job: the next rows with a
// prepared statement, the batch message built in one buffer, one QoS 1
// publish and a wait for its completion; with `store_cursor`, the cursor row
// updated after every batch as well. CPU seconds of this process.
Baseline minimal_upload(const Broker &broker, int rows_per_batch, long long rows, bool store_cursor)
{
    Baseline result;
    TestRoot root;
    const std::string db_path = root.path() + "/s1.db";
    fill_table(db_path);
    const std::string cursor_path = root.path() + "/cursor.db";
    sql_exec(cursor_path, "PRAGMA journal_mode=WAL; CREATE TABLE LastPtr(LASTDBID INT, DBID INTEGER PRIMARY KEY "
                          "AUTOINCREMENT); INSERT INTO LastPtr VALUES (0,1);");
    sqlite3 *db = nullptr;
    sqlite3 *cursor_db = nullptr;
    sqlite3_stmt *select = nullptr;
    sqlite3_stmt *update = nullptr;
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_open_v2(cursor_path.c_str(), &cursor_db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_prepare_v2(db, "SELECT * FROM BLE WHERE DBID > ? ORDER BY DBID LIMIT ?", -1, &select, nullptr);
    sqlite3_prepare_v2(cursor_db, "UPDATE LastPtr SET LASTDBID=? WHERE DBID=1", -1, &update, nullptr);

    Completions completions;
    struct mosquitto *client = mosquitto_new("bench-minimal", true, &completions);
    mosquitto_publish_callback_set(client, on_publish);
    if (select == nullptr || update == nullptr ||
        mosquitto_connect(client, "127.0.0.1", broker.port(), 150) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(client);
        return result;
    }
    static const char *const kKeys[] = {"dt", "M", "R", "PL", "G", "GL", "S", "D"};
    const std::string head = std::string("{\"dID\":\"") + kClientId + "\",\"datatype\":\"1\",\"Data\":[";
    std::string message;
    long long cursor = 0;
    struct timespec start, end;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    while (result.rows < rows) {
        message = head;
        sqlite3_bind_int64(select, 1, cursor);
        sqlite3_bind_int(select, 2, rows_per_batch);
        int in_batch = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
            cursor = sqlite3_column_int64(select, 8);
            if (sqlite3_column_type(select, 1) == SQLITE_NULL)
                continue;
            message += in_batch++ ? ",{" : "{";
            for (int k = 0; k < 8; ++k) {
                message += k ? ",\"" : "\"";
                message += kKeys[k];
                message += "\":\"";
                append_escaped(message, sqlite3_column_text(select, k));
                message += '"';
            }
            message += '}';
        }
        sqlite3_reset(select);
        if (in_batch == 0)
            break;
        message += "]}";
        if (result.first_message.empty())
            result.first_message = message;
        int mid = 0;
        std::unique_lock<std::mutex> lock(completions.mutex);
        if (mosquitto_publish(client, &mid, kTopic, static_cast<int>(message.size()), message.data(), 1, false) !=
                MOSQ_ERR_SUCCESS ||
            !completions.done.wait_for(lock, 10s, [&] { return completions.last == mid; }))
            break;
        lock.unlock();
        if (store_cursor) {
            sqlite3_bind_int64(update, 1, cursor);
            sqlite3_step(update);
            sqlite3_reset(update);
        }
        result.rows += in_batch;
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    result.cpu =
        static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    sqlite3_finalize(select);
    sqlite3_finalize(update);
    sqlite3_close(db);
    sqlite3_close(cursor_db);
    return result;
}

double per_10k(double cpu, long long rows) { return rows > 0 ? cpu * 10000.0 / static_cast<double>(rows) : 0; }

// ------------------------------------------------------------ zlib levels

// The plain batch texts of `batches` 50-row batches of a sensor's table, as
// the uploader formats them (read back from what it published).
std::vector<std::string> plain_batches(const Broker &broker, int sensor)
{
    TestRoot root;
    const std::string db = root.path() + "/s1.db";
    if (sensor == 1)
        fill_table(db);
    else
        fill_vehicle_table(db);
    MqttSubscriber subscriber;
    std::vector<std::string> texts;
    if (subscriber.start(broker.port(), "#") != 0)
        return texts;
    const Setup setup = {"levels", false, 50, 0, "1", sensor, "0"};
    root.write_config("sorviklite_config", config_text(broker.port(), db, setup));
    write_file(root.at("/etc/banner"), "F037 1.0.7\nH037 SV1-B\n");
    root.install_tool("ifconfig");
    ProcessOptions options;
    options.env = {{"QUORIN_ROOT", root.path()}};
    options.path_prefix = {root.bin()};
    Process daemon;
    if (daemon.start(built_program("post_handler"), {"0", "0", "0"}, options) != 0)
        return texts;
    const char *topic = sensor == 1 ? kTopic : "bench/vehicle";
    subscriber.wait_for_count(topic, 400, 120s);
    daemon.signal(SIGTERM);
    daemon.wait_exit(30s);
    texts = subscriber.payloads(topic);
    if (texts.size() > 400)
        texts.resize(400);
    return texts;
}

void compression_levels()
{
    TestRoot root;
    Broker broker(root.path() + "/broker");
    if (broker.start() != 0)
        return;
    std::printf("\nzlib alone on 400 batches of 50 rows (one state, reset per batch)\n");
    std::printf("%-8s %6s %14s %14s %10s %16s\n", "table", "level", "plain B/row", "gzip B/row", "ratio",
                "cpu s/10k rows");
    for (int sensor : {1, 2}) {
        const std::vector<std::string> texts = plain_batches(broker, sensor);
        if (texts.empty())
            continue;
        size_t plain = 0;
        for (const std::string &text : texts)
            plain += text.size();
        const double rows = 50.0 * static_cast<double>(texts.size());
        for (int level : {1, 6, 9}) {
            z_stream stream{};
            deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
            std::string out;
            size_t packed = 0;
            struct timespec start, end;
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
            // Ten rounds, so that the figure is not the clock's noise.
            for (int round = 0; round < 10; ++round) {
                for (const std::string &text : texts) {
                    deflateReset(&stream);
                    out.resize(deflateBound(&stream, static_cast<uLong>(text.size())));
                    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
                    stream.avail_in = static_cast<uInt>(text.size());
                    stream.next_out = reinterpret_cast<Bytef *>(&out[0]);
                    stream.avail_out = static_cast<uInt>(out.size());
                    deflate(&stream, Z_FINISH);
                    if (round == 0)
                        packed += stream.total_out;
                }
            }
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
            deflateEnd(&stream);
            const double cpu = static_cast<double>(end.tv_sec - start.tv_sec) +
                               static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
            std::printf("%-8s %6d %14.1f %14.1f %10.3f %16.4f\n", sensor == 1 ? "BLE" : "vehicle", level,
                        static_cast<double>(plain) / rows, static_cast<double>(packed) / rows,
                        static_cast<double>(packed) / static_cast<double>(plain), cpu / 10.0 * 10000.0 / rows);
        }
    }
}

} // namespace

int main()
{
    // Each line as soon as it is known: a run takes a while.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    mosquitto_lib_init();
    TestRoot root;
    Broker broker(root.path() + "/broker");
    if (broker.start() != 0) {
        std::printf("cannot start the broker\n");
        return 1;
    }
    std::printf("upload of a %d-row BLE backlog, QoS 1, up to %d s per run from the first confirmed batch\n", kRows,
                bench_seconds());

    std::printf("\ndrain over the emulated link: %u B/s each way, %u ms each way; 50 rows per batch, PR 10\n"
                "(capacity: the link's byte rate over the bytes that crossed it per row)\n",
                kCellular.to_server_bytes_per_s, kCellular.one_way_delay_ms);
    std::printf("%-22s %10s %12s %14s %14s %10s %14s %12s %14s\n", "setup", "rows", "rows/s", "wire B/row",
                "capacity rows/s", "of capacity", "cpu s/10k rows", "peak RSS KiB", "pings/period");
    const Setup over_link[] = {
        {"BLE catch-up", true, 50, 10, "1", 1, "0"},
        {"BLE catch-up gzip", true, 50, 10, "1", 1, "1"},
        {"BLE one per period", true, 50, 10, "0", 1, "0"},
        {"vehicle catch-up", true, 50, 10, "1", 2, "0"},
        {"vehicle catch-up gzip", true, 50, 10, "1", 2, "1"},
    };
    for (const Setup &setup : over_link) {
        const RunFigures run = run_uploader(broker, setup);
        if (run.rows <= 0 || run.seconds <= 0) {
            std::printf("%-22s   fewer than two batches confirmed\n", setup.label);
            continue;
        }
        const double rate = static_cast<double>(run.rows) / run.seconds;
        const double per_row = static_cast<double>(run.wire_bytes) / static_cast<double>(run.rows);
        const double capacity = per_row > 0 ? kCellular.to_server_bytes_per_s / per_row : 0;
        std::printf("%-22s %10lld %12.1f %14.1f %14.1f %10.3f %14.4f %12ld %14.2f\n", setup.label, run.rows, rate,
                    per_row, capacity, capacity > 0 ? rate / capacity : 0.0, per_10k(run.cpu, run.rows), run.peak_kib,
                    run.pings_per_period);
    }
    compression_levels();

    std::printf("\nCPU on the loopback beside a minimal program doing the same job\n");
    std::printf("%-24s %10s %12s %14s %12s %14s %14s %8s %14s %10s %13s\n", "setup", "rows", "rows/s",
                "cpu s/10k rows", "peak RSS KiB", "minimal s/10k", "+cursor s/10k", "ratio", "ratio +cursor",
                "same JSON", "pings/period");
    const Setup loopback[] = {
        {"50 rows, PR 10, catch-up", false, 50, 10, "1"},
        {"50 rows, catch-up, gzip", false, 50, 10, "1", 1, "1"},
        {"100 rows, PR 0", false, 100, 0, "1"},
        {"1000 rows, PR 0", false, 1000, 0, "1"},
    };
    for (const Setup &setup : loopback) {
        const RunFigures run = run_uploader(broker, setup);
        if (run.rows <= 0 || run.seconds <= 0) {
            std::printf("%-24s   fewer than two batches confirmed\n", setup.label);
            continue;
        }
        // The minimal program sends at least as many rows as the uploader
        // did, and never fewer than 10,000, so that its figure is not noise.
        const long long rows = std::max(run.rows, 10000LL);
        const Baseline bare = minimal_upload(broker, setup.rows_per_batch, rows, false);
        const Baseline with_cursor = minimal_upload(broker, setup.rows_per_batch, rows, true);
        const double uploader = per_10k(run.cpu, run.rows);
        const double minimal = per_10k(bare.cpu, bare.rows);
        const double minimal_cursor = per_10k(with_cursor.cpu, with_cursor.rows);
        std::printf("%-24s %10lld %12.1f %14.4f %12ld %14.4f %14.4f %8.2f %14.2f %10s %13.2f\n", setup.label,
                    run.rows, static_cast<double>(run.rows) / run.seconds, uploader, run.peak_kib, minimal,
                    minimal_cursor, minimal > 0 ? uploader / minimal : 0.0,
                    minimal_cursor > 0 ? uploader / minimal_cursor : 0.0,
                    std::string(setup.compress) == "1" ? "gzip"
                                                       : run.first_message == bare.first_message ? "yes" : "NO",
                    run.pings_per_period);
    }
    std::printf("\nratio: the uploader's CPU per row over the minimal program's (read, format, publish, wait);\n"
                "ratio +cursor: over the minimal program that also updates the cursor row after each batch\n");
    return 0;
}
