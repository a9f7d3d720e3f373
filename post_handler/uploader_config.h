#pragma once
// The uploader's settings, read once at start-up from sorviklite_config and
// /etc/banner, echoed on the console, never read again.
#include <cstddef>
#include <cstdint>

// Text capacities include the terminator.
struct UploaderConfig {
    char server_addr[100];
    char username[50];          // empty: no credentials are sent
    char password[50];
    uint32_t server_port;
    uint32_t qos;
    uint32_t keep_alive_timeout;  // echoed only: the keep-alive is 10 x LHI_RATE
    char ble_topic[50];
    char client_id[15];           // MQTT client id, "SourceID" and "dID"
    uint32_t EN_S1;
    uint32_t PR_S1;               // posting rate, s
    char database_sensor1[50];
    uint32_t max_rows_upload_S1;  // rows per batch, both sensors
    uint32_t EN_S2;
    uint32_t PR_S2;               // posting rate, s
    char vehicle_data_topic[50];
    char database_sensor2[50];
    uint32_t LHI_RATE;            // ping period, s
    uint32_t mqtt_tls;            // 1: TLS with server certificate and host name checks
    char mqtt_cafile[100];
    char mqtt_certfile[100];      // optional client certificate...
    char mqtt_keyfile[100];       // ...and its key: both or neither
    uint32_t mqtt_row_ids;        // 1: each row object also carries "id", its DBID
    uint32_t catch_up;            // 1: a backlog goes in back-to-back batches, not one per period
    uint32_t mqtt_compress;       // 1: each batch goes as one gzip member of its JSON text
    char hardware_version[19];
    char firmware_version[19];
};

extern UploaderConfig uploader_config;

// Fills uploader_config, echoing each accepted value, sets mqtt_status to "0"
// and reads the two versions. 0, or 1 at the first step that failed (after
// its console line).
int read_uploader_config();

// The second space-separated field of the last banner line holding "H037"
// (hardware) or "F037" (firmware), cut to the capacity. 0, or 1 after a line.
int read_hardware_version(char *version, size_t capacity);
int read_firmware_version(char *version, size_t capacity);
