#include "uploader_config.h"

#include "peers.h"
#include "shell_output.h"

#include "config.h"
#include "console.h"
#include "paths.h"

#include <cstring>
#include <string>

UploaderConfig uploader_config;

namespace {

// Room for any 32-bit number in any of the accepted bases.
constexpr size_t kNumberText = 15;

int missing_parameter()
{
    con_printf("QUORIN_ERROR : Cannot Read Parameter\n\r");
    return 1;
}

// A text option; `required` ones fail when config_get leaves them empty.
int read_text(const char *path, char *value, size_t capacity, bool required, const char *echo)
{
    std::memset(value, 0, capacity);
    config_get(path, value, capacity);
    if (required && value[0] == '\0')
        return missing_parameter();
    con_printf(echo, value);
    return 0;
}

// A number option. With `required`, an empty value is a missing parameter;
// without, it goes to the number conversion and fails there.
int read_number(const char *path, uint32_t &value, bool required, const char *invalid, const char *echo)
{
    char text[kNumberText];
    std::memset(text, 0, sizeof text);
    config_get(path, text, sizeof text);
    if (required && text[0] == '\0')
        return missing_parameter();
    if (parse_unsigned(text, 0, value) != 0) {
        con_line(invalid);
        return 1;
    }
    con_printf(echo, static_cast<int>(value));
    return 0;
}

int read_password()
{
    UploaderConfig &c = uploader_config;
    std::memset(c.password, 0, sizeof c.password);
    config_get("sorviklite_config.@mqtt[0].mqtt_password", c.password, sizeof c.password);
    con_printf("MQTT Password\t\t\t= %s\n\r", c.password[0] != '\0' ? "********" : "");
    return 0;
}

int read_mqtt_options()
{
    UploaderConfig &c = uploader_config;
    if (read_text("sorviklite_config.@mqtt[0].mqtt_server_addr", c.server_addr, sizeof c.server_addr, true,
                  "MQTT SERVER\t\t\t= %s\n\r") != 0 ||
        read_text("sorviklite_config.@mqtt[0].mqtt_username", c.username, sizeof c.username, false,
                  "MQTT Username\t\t\t= %s\n\r") != 0 ||
        read_password() != 0 ||
        read_number("sorviklite_config.@mqtt[0].mqtt_server_port", c.server_port, true,
                    "QUORIN_ERROR : Invalid MQTT Server Port", "MQTT SERVER Port\t\t= %d\n\r") != 0 ||
        read_number("sorviklite_config.@mqtt[0].mqtt_qos", c.qos, true, "QUORIN_ERROR : Invalid MQTT QOS Level",
                    "MQTT QOS Level\t= %d\n\r") != 0 ||
        read_number("sorviklite_config.@mqtt[0].keep_alive_timeout", c.keep_alive_timeout, true,
                    "QUORIN_ERROR : Invalid MQTT Server Keep Alive Timeout",
                    "MQTT Keep Alive Timeout\t\t= %d\n\r") != 0 ||
        read_text("sorviklite_config.@mqtt[0].mqtt_topic", c.ble_topic, sizeof c.ble_topic, true,
                  "MQTT Topic\t\t\t= %s\n\r") != 0 ||
        read_text("sorviklite_config.@mqtt[0].client_id", c.client_id, sizeof c.client_id, true,
                  "Sorvik Lite ID\t\t= %s\n\r") != 0)
        return 1;
    return 0;
}

int read_sensor_options()
{
    UploaderConfig &c = uploader_config;
    if (read_number("sorviklite_config.@ble[0].EN_S1", c.EN_S1, true, "QUORIN_ERROR : Invalid Enable Sensor 1 Value",
                    "Enable Enable Sensor 1\t\t= %d\n\r") != 0 ||
        read_number("sorviklite_config.@ble[0].PR_S1", c.PR_S1, true,
                    "QUORIN_ERROR : Invalid Sensor 1 Posting Rate Value", "Sensor 1 Posting Rate\t\t= %d\n\r") != 0 ||
        read_text("sorviklite_config.@ble[0].database_sensor1", c.database_sensor1, sizeof c.database_sensor1, true,
                  "Sensor 1 DB Path\t\t= %s\n\r") != 0 ||
        read_number("sorviklite_config.@ble[0].max_rows_upload_S1", c.max_rows_upload_S1, true,
                    "QUORIN_ERROR : Invalid Sensor 1 Max Rows to upload Value",
                    "Sensor 1 Max Rows\t\t= %d\n\r") != 0 ||
        read_number("sorviklite_config.@VehicleData[0].EN_S2", c.EN_S2, false,
                    "QUORIN_ERROR : Invalid Enable Sensor 2 Value", "Enable Enable Sensor 2\t\t= %d\n\r") != 0 ||
        read_number("sorviklite_config.@VehicleData[0].PR_S2", c.PR_S2, false,
                    "QUORIN_ERROR : Invalid Sensor 2 Posting Rate Value", "Sensor 2 Posting Rate\t\t= %d\n\r") != 0 ||
        read_text("sorviklite_config.@mqtt[0].mqtt_vehicle_data_topic", c.vehicle_data_topic,
                  sizeof c.vehicle_data_topic, true, "MQTT Topic\t\t\t= %s\n\r") != 0 ||
        read_text("sorviklite_config.@VehicleData[0].database_sensor2", c.database_sensor2, sizeof c.database_sensor2,
                  true, "Sensor 2 DB Path\t\t= %s\n\r") != 0 ||
        read_number("sorviklite_config.@device[0].LHI_RATE", c.LHI_RATE, true, "QUORIN_ERROR : Invalid LHI Rate Value",
                    "LHI Rate\t\t\t= %d\n\r") != 0)
        return 1;
    return 0;
}

// TLS is off unless mqtt_tls is set, and then nothing of the plain start-up
// changes: no extra lines, no extra checks.
int read_tls_options()
{
    UploaderConfig &c = uploader_config;
    c.mqtt_tls = 0;
    c.mqtt_cafile[0] = c.mqtt_certfile[0] = c.mqtt_keyfile[0] = '\0';
    char text[kNumberText];
    std::memset(text, 0, sizeof text);
    config_get("sorviklite_config.@mqtt[0].mqtt_tls", text, sizeof text);
    if (text[0] == '\0')
        return 0;
    if (parse_unsigned(text, 0, c.mqtt_tls) != 0 || c.mqtt_tls > 1) {
        con_line("QUORIN_ERROR : Invalid MQTT TLS Value");
        return 1;
    }
    if (c.mqtt_tls == 0)
        return 0;
    con_printf("MQTT TLS\t\t\t= %d\n\r", static_cast<int>(c.mqtt_tls));
    if (read_text("sorviklite_config.@mqtt[0].mqtt_cafile", c.mqtt_cafile, sizeof c.mqtt_cafile, true,
                  "MQTT CA File\t\t\t= %s\n\r") != 0 ||
        read_text("sorviklite_config.@mqtt[0].mqtt_certfile", c.mqtt_certfile, sizeof c.mqtt_certfile, false,
                  "MQTT Certificate File\t\t= %s\n\r") != 0 ||
        read_text("sorviklite_config.@mqtt[0].mqtt_keyfile", c.mqtt_keyfile, sizeof c.mqtt_keyfile, false,
                  "MQTT Key File\t\t\t= %s\n\r") != 0)
        return 1;
    if ((c.mqtt_certfile[0] == '\0') != (c.mqtt_keyfile[0] == '\0')) {
        con_line("QUORIN_ERROR : Invalid MQTT TLS Certificate and Key Pair");
        return 1;
    }
    return 0;
}

// An optional switch: absent is `fallback`, otherwise 0 or 1, echoed. An
// absent one is not echoed, so that a configuration written before the
// option existed starts with the lines it always did.
int read_switch(const char *path, uint32_t fallback, uint32_t &value, const char *invalid, const char *echo)
{
    char text[kNumberText];
    std::memset(text, 0, sizeof text);
    config_get(path, text, sizeof text);
    value = fallback;
    if (text[0] == '\0')
        return 0;
    if (parse_unsigned(text, 0, value) != 0 || value > 1) {
        con_line(invalid);
        return 1;
    }
    con_printf(echo, static_cast<int>(value));
    return 0;
}

// Options of the upload that postdate the others.
int read_upload_options()
{
    UploaderConfig &c = uploader_config;
    if (read_switch("sorviklite_config.@mqtt[0].catch_up", 1, c.catch_up, "QUORIN_ERROR : Invalid Catch Up Value",
                    "Catch Up\t\t\t= %d\n\r") != 0)
        return 1;
    if (read_switch("sorviklite_config.@mqtt[0].mqtt_row_ids", 0, c.mqtt_row_ids,
                    "QUORIN_ERROR : Invalid MQTT Row IDs Value", "MQTT Row IDs\t\t\t= %d\n\r") != 0)
        return 1;
    return read_switch("sorviklite_config.@mqtt[0].mqtt_compress", 0, c.mqtt_compress,
                       "QUORIN_ERROR : Invalid MQTT Compress Value", "MQTT Compress\t\t\t= %d\n\r");
}

// The value is the last line of the pipeline's output without its line feed.
int read_version(const char *tag, char *version, size_t capacity)
{
    const std::string command =
        "cat " + shell_word(fixed_path("/etc/banner")) + " | grep '" + tag + "' | cut -d ' ' -f2";
    std::string output;
    // A banner is a few hundred bytes; the limit only bounds a damaged one.
    if (read_command_output(command.c_str(), output, 64 * 1024) != 0) {
        con_line("QUORIN_ERROR : Failed to read Firmware version");
        return 1;
    }
    if (output.empty()) {
        con_printf("QUORIN_ERROR : Firmware Version not found\n\r");
        return 1;
    }
    if (output.back() == '\n')
        output.pop_back();
    const size_t start = output.rfind('\n');
    std::string line = start == std::string::npos ? output : output.substr(start + 1);
    if (line.size() >= capacity)
        line.resize(capacity - 1);
    std::memcpy(version, line.data(), line.size());
    version[line.size()] = '\0';
    return 0;
}

} // namespace

int read_hardware_version(char *version, size_t capacity) { return read_version("H037", version, capacity); }

int read_firmware_version(char *version, size_t capacity) { return read_version("F037", version, capacity); }

int read_uploader_config()
{
    UploaderConfig &c = uploader_config;
    if (read_mqtt_options() != 0 || read_sensor_options() != 0 || read_tls_options() != 0 ||
        read_upload_options() != 0)
        return 1;
    if (set_mqtt_status("0") != 0)
        return 1;
    if (read_hardware_version(c.hardware_version, sizeof c.hardware_version) != 0) {
        con_printf("QUORIN_ERROR : Cannot get Hardware version\n\r");
        return 1;
    }
    if (read_firmware_version(c.firmware_version, sizeof c.firmware_version) != 0) {
        con_printf("QUORIN_ERROR : Cannot get firmware version\n\r");
        return 1;
    }
    return 0;
}
