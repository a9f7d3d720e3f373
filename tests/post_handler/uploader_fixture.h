#pragma once
// Common ground of the uploader's system tests: a private root with the
// configuration, the banner and the ifconfig stand-in; peers that record
// the signals they receive; history databases filled with known rows; the
// daemon as a child process.
#include "broker.h"
#include "process.h"
#include "test_root.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The value that removes an option from the configuration.
extern const char *const kAbsent;

// Options of sorviklite_config keyed "<section type>.<option>"
// ("mqtt.mqtt_qos"), with working values for a broker at `port`.
std::map<std::string, std::string> default_options(const TestRoot &root, int port);
// The file text: one section per type, in the order mqtt, ble, VehicleData,
// device; options set to kAbsent are left out.
std::string config_text(const std::map<std::string, std::string> &options);

// Creates the history table exactly as the sensor daemons do (WAL mode).
void create_ble_table(const std::string &path);
void create_vehicle_table(const std::string &path);
// Inserts rows with DBID first..last, each with values derived from its DBID.
void insert_ble_rows(const std::string &path, int first, int last);
void insert_vehicle_rows(const std::string &path, int first, int last);
// The JSON object that the uploader must send for that row.
std::string ble_object(int dbid);
std::string vehicle_object(int dbid);
// {"dID":...,"datatype":...,"Data":[objects of first..last]}
std::string ble_batch(const std::string &client_id, int first, int last);
std::string vehicle_batch(const std::string &client_id, int first, int last);
// A received batch payload as JSON text: a gzip member (it starts with 0x1F
// 0x8B) decompressed, any other payload as it is. "<damaged>" when a gzip
// member does not decompress to its end.
bool is_gzip(const std::string &payload);
std::string batch_json(const std::string &payload);
std::vector<std::string> batch_jsons(const std::vector<std::string> &payloads);

// DBIDs of the rows carried by received batch payloads (rows are told apart
// by their "dt", which encodes the DBID).
std::vector<int> dbids_in(const std::vector<std::string> &payloads);

// Messages on /Logs/Info whose "Tag" is `tag` ("BirthPacket", "Ping", ...).
std::vector<std::string> log_packets(const MqttSubscriber &subscriber, const std::string &tag);
bool wait_for_log_packets(const MqttSubscriber &subscriber, const std::string &tag, size_t count,
                          std::chrono::milliseconds timeout);

// LASTDBID of a cursor database, -1 when it cannot be read.
long long last_dbid(const TestRoot &root, int sensor);
// mqtt_status as the configuration file holds it.
std::string mqtt_status(const TestRoot &root);

// A stand-in peer (status or modem daemon, system manager) recording signals.
class Peer {
public:
    explicit Peer(std::string log_path);
    int start();
    std::string pid() const;
    std::vector<std::string> signals() const;
    bool wait_for_signals(size_t count, std::chrono::milliseconds timeout) const;

private:
    std::string log_;
    Process process_;
};

// The broker of a test and a subscriber to every topic on it.
struct BrokerSide {
    BrokerSide(const TestRoot &root, BrokerOptions options = {});
    int start();  // broker, then the subscriber; 0 or 1
    Broker broker;
    MqttSubscriber subscriber;
};

class UploaderRun {
public:
    // Lays out the root (banner, ifconfig stand-in) and starts the peers.
    UploaderRun();

    TestRoot root;
    std::map<std::string, std::string> options;
    std::string banner = "Quorin gateway\nF037 1.0.7\nH037 SV1-B\n";
    bool with_config = true;  // false: no sorviklite_config at all
    std::string ble_db;
    std::string vehicle_db;
    Peer manager;
    Peer status;
    Peer modem;
    Process daemon;

    // Writes configuration and banner, then starts post_handler with the
    // peers' ids (or with `args` when given). 0 or 1.
    int start(const std::vector<std::string> &args = {}, bool pass_peers = true);
    // Points the configuration at a broker port.
    void use_port(int port) { options["mqtt.mqtt_server_port"] = std::to_string(port); }
    // SIGTERM and the exit status (-1 when it did not end in time).
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::string output() const { return daemon.output(); }
};
