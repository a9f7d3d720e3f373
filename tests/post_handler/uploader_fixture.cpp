#include "uploader_fixture.h"

#include "signal_log.h"
#include "sql.h"

#include <csignal>
#include <cstdio>
#include <set>
#include <zlib.h>

using namespace std::chrono_literals;

const char *const kAbsent = "<absent>";

std::map<std::string, std::string> default_options(const TestRoot &root, int port)
{
    return {
        {"mqtt.mqtt_server_addr", "127.0.0.1"},
        {"mqtt.mqtt_server_port", std::to_string(port)},
        {"mqtt.mqtt_username", ""},
        {"mqtt.mqtt_password", ""},
        {"mqtt.mqtt_qos", "1"},
        {"mqtt.keep_alive_timeout", "150"},
        {"mqtt.mqtt_topic", "sorvik/ble"},
        {"mqtt.mqtt_vehicle_data_topic", "sorvik/vehicle"},
        {"mqtt.client_id", "SLX0001"},
        {"mqtt.mqtt_status", kAbsent},
        {"ble.EN_S1", "1"},
        {"ble.PR_S1", "0"},
        {"ble.database_sensor1", root.path() + "/s1.db"},
        {"ble.max_rows_upload_S1", "50"},
        {"VehicleData.EN_S2", "1"},
        {"VehicleData.PR_S2", "0"},
        {"VehicleData.database_sensor2", root.path() + "/s2.db"},
        {"device.LHI_RATE", "15"},
    };
}

std::string config_text(const std::map<std::string, std::string> &options)
{
    std::string text;
    for (const char *type : {"mqtt", "ble", "VehicleData", "device"}) {
        text += std::string("config ") + type + "\n";
        const std::string prefix = std::string(type) + ".";
        for (const auto &option : options) {
            if (option.first.compare(0, prefix.size(), prefix) != 0 || option.second == kAbsent)
                continue;
            text += "\toption " + option.first.substr(prefix.size()) + " '" + option.second + "'\n";
        }
        text += "\n";
    }
    return text;
}

void create_ble_table(const std::string &path)
{
    sql_exec(path, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS BLE(DT varchar, MAC varchar, RSSI INT, "
                   "PAYLOAD varchar, GPS varchar, GLOCK INT, SPEED INT, DOOR INT, DBID INTEGER PRIMARY KEY "
                   "AUTOINCREMENT);");
}

void create_vehicle_table(const std::string &path)
{
    sql_exec(path, "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS VEHICLEDATA(DT varchar, ALTITUDE INT, "
                   "SPEED INT, GPS varchar, GLOCK INT, COG varchar,DOOR INT, DBID INTEGER PRIMARY KEY "
                   "AUTOINCREMENT);");
}

namespace {

// "dt" encodes the DBID, so that a received object names its row.
std::string row_time(int dbid)
{
    char text[32];
    std::snprintf(text, sizeof text, "2024-05-%02d %02d:%02d:%02d", 1 + dbid / 86400, dbid / 3600 % 24,
                  dbid / 60 % 60, dbid % 60);
    return text;
}

std::string hex6(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%06X", value & 0xFFFFFF);
    return text;
}

std::string batch(const std::string &client_id, int datatype, int first, int last, std::string (*object)(int))
{
    std::string objects;
    for (int id = first; id <= last; ++id)
        objects += (id == first ? "" : ",") + object(id);
    return "{\"dID\":\"" + client_id + "\",\"datatype\":\"" + std::to_string(datatype) + "\",\"Data\":[" + objects +
           "]}";
}

} // namespace

void insert_ble_rows(const std::string &path, int first, int last)
{
    std::string sql = "BEGIN;";
    for (int id = first; id <= last; ++id) {
        sql += "INSERT INTO BLE VALUES('" + row_time(id) + "','C0FFEE" + hex6(id) + "'," + std::to_string(-40 - id % 50) +
               ",'0201061AFF" + hex6(id * 7) + "','48.117302,11.516666',3," + std::to_string(id % 120) + "," +
               std::to_string(id % 2) + "," + std::to_string(id) + ");";
    }
    sql_exec(path, sql + "COMMIT;");
}

void insert_vehicle_rows(const std::string &path, int first, int last)
{
    std::string sql = "BEGIN;";
    for (int id = first; id <= last; ++id) {
        sql += "INSERT INTO VEHICLEDATA VALUES('" + row_time(id) + "'," + std::to_string(500 + id) + "," +
               std::to_string(id % 100) + ",'52.520008,13.404954',3,'54.70'," + std::to_string(id % 2) + "," +
               std::to_string(id) + ");";
    }
    sql_exec(path, sql + "COMMIT;");
}

std::string ble_object(int id)
{
    return "{\"dt\":\"" + row_time(id) + "\",\"M\":\"C0FFEE" + hex6(id) + "\",\"R\":\"" + std::to_string(-40 - id % 50) +
           "\",\"PL\":\"0201061AFF" + hex6(id * 7) + "\",\"G\":\"48.117302,11.516666\",\"GL\":\"3\",\"S\":\"" +
           std::to_string(id % 120) + "\",\"D\":\"" + std::to_string(id % 2) + "\"}";
}

std::string vehicle_object(int id)
{
    return "{\"dt\":\"" + row_time(id) + "\",\"A\":\"" + std::to_string(500 + id) + "\",\"S\":\"" +
           std::to_string(id % 100) + "\",\"G\":\"52.520008,13.404954\",\"GL\":\"3\",\"COG\":\"54.70\",\"D\":\"" +
           std::to_string(id % 2) + "\"}";
}

std::string ble_batch(const std::string &client_id, int first, int last)
{
    return batch(client_id, 1, first, last, ble_object);
}

std::string vehicle_batch(const std::string &client_id, int first, int last)
{
    return batch(client_id, 2, first, last, vehicle_object);
}

bool is_gzip(const std::string &payload)
{
    return payload.size() >= 2 && static_cast<unsigned char>(payload[0]) == 0x1F &&
           static_cast<unsigned char>(payload[1]) == 0x8B;
}

std::string batch_json(const std::string &payload)
{
    if (!is_gzip(payload))
        return payload;
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 16) != Z_OK)
        return "<damaged>";
    std::string text;
    char chunk[16384];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(payload.data()));
    stream.avail_in = static_cast<uInt>(payload.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof chunk;
        rc = inflate(&stream, Z_NO_FLUSH);
        text.append(chunk, sizeof chunk - stream.avail_out);
    }
    // One member, and nothing after it.
    const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole ? text : "<damaged>";
}

std::vector<std::string> batch_jsons(const std::vector<std::string> &payloads)
{
    std::vector<std::string> texts;
    for (const std::string &payload : payloads)
        texts.push_back(batch_json(payload));
    return texts;
}

std::vector<int> dbids_in(const std::vector<std::string> &payloads)
{
    std::vector<int> ids;
    for (const std::string &received : payloads) {
        const std::string payload = batch_json(received);
        for (size_t at = payload.find("{\"dt\":\""); at != std::string::npos;
             at = payload.find("{\"dt\":\"", at + 1)) {
            int day = 0, h = 0, m = 0, s = 0;
            if (std::sscanf(payload.c_str() + at + 7, "2024-05-%d %d:%d:%d", &day, &h, &m, &s) == 4)
                ids.push_back((day - 1) * 86400 + h * 3600 + m * 60 + s);
        }
    }
    return ids;
}

std::vector<std::string> log_packets(const MqttSubscriber &subscriber, const std::string &tag)
{
    std::vector<std::string> packets;
    for (const std::string &payload : subscriber.payloads("/Logs/Info")) {
        if (payload.compare(0, 9 + tag.size(), "{\"Tag\":\"" + tag + "\"") == 0)
            packets.push_back(payload);
    }
    return packets;
}

bool wait_for_log_packets(const MqttSubscriber &subscriber, const std::string &tag, size_t count,
                          std::chrono::milliseconds timeout)
{
    return eventually([&] { return log_packets(subscriber, tag).size() >= count; }, timeout);
}

BrokerSide::BrokerSide(const TestRoot &root, BrokerOptions options) : broker(root.path() + "/broker", std::move(options))
{
}

int BrokerSide::start()
{
    if (broker.start() != 0)
        return 1;
    return subscriber.start(broker.port(), "#");
}

long long last_dbid(const TestRoot &root, int sensor)
{
    const std::string path = root.at("/tmp/sensor" + std::to_string(sensor) + "_lastptr.db");
    if (!file_exists(path))
        return -1;
    return sql_int(path, "SELECT LASTDBID FROM LastPtr WHERE DBID=1", -1);
}

std::string mqtt_status(const TestRoot &root)
{
    const std::string text = read_file(root.at("/etc/config/sorviklite_config"));
    const std::string key = "mqtt_status '";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    const size_t end = text.find('\'', at + key.size());
    return text.substr(at + key.size(), end - at - key.size());
}

Peer::Peer(std::string log_path) : log_(std::move(log_path)) {}

int Peer::start()
{
    if (process_.start(built_program("sim/signal_recorder/signal_recorder"), {log_}) != 0)
        return 1;
    return process_.wait_for_output("ready", 20s) ? 0 : 1;
}

std::string Peer::pid() const { return std::to_string(process_.pid()); }

std::vector<std::string> Peer::signals() const { return recorded_signal_names(log_); }

bool Peer::wait_for_signals(size_t count, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return signals().size() >= count; }, timeout);
}

UploaderRun::UploaderRun()
    : options(default_options(root, 1883)),
      ble_db(root.path() + "/s1.db"),
      vehicle_db(root.path() + "/s2.db"),
      manager(root.path() + "/manager.signals"),
      status(root.path() + "/status.signals"),
      modem(root.path() + "/modem.signals")
{
    root.install_tool("ifconfig");
    root.set_tool_output("ifconfig", "3g-GSM    Link encap:Point-to-Point Protocol\n"
                                     "          inet addr:10.64.12.7  P-t-P:10.64.64.64  Mask:255.255.255.255\n"
                                     "          UP POINTOPOINT RUNNING NOARP MULTICAST  MTU:1500  Metric:1\n");
}

int UploaderRun::start(const std::vector<std::string> &args, bool pass_peers)
{
    if (with_config)
        root.write_config("sorviklite_config", config_text(options));
    write_file(root.at("/etc/banner"), banner);
    std::vector<std::string> argv = args;
    if (pass_peers) {
        if (manager.start() != 0 || status.start() != 0 || modem.start() != 0)
            return 1;
        argv = {manager.pid(), status.pid(), modem.pid()};
    }
    ProcessOptions launch;
    launch.env = {{"QUORIN_ROOT", root.path()}};
    launch.path_prefix = {root.bin()};
    return daemon.start(built_program("post_handler"), argv, launch);
}

int UploaderRun::stop(std::chrono::milliseconds timeout)
{
    daemon.signal(SIGTERM);
    return daemon.wait_exit(timeout);
}
