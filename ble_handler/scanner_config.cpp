#include "scanner_config.h"

#include "config.h"
#include "console.h"
#include "scanner_state.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Numeric values are read through a buffer of this size.
constexpr size_t value_capacity = 30;

struct NumericKey {
    const char *path;
    const char *echo;     // printf format with one %d
    const char *invalid;  // line printed when the text is not a number
    uint32_t *field;
};

int read_number(const NumericKey &key)
{
    char value[value_capacity];
    std::memset(value, 0, sizeof value);
    config_get(key.path, value, sizeof value);
    if (value[0] == '\0') {
        con_printf("QUORIN_ERROR : Cannot Read Parameter\n\r");
        return 1;
    }
    if (parse_unsigned(value, 0, *key.field) != 0) {
        con_line(key.invalid);
        return 1;
    }
    con_printf(key.echo, static_cast<int>(*key.field));
    return 0;
}

int read_text(const char *path, char *field, size_t capacity)
{
    std::memset(field, 0, capacity);
    config_get(path, field, capacity);
    if (field[0] == '\0') {
        con_printf("QUORIN_ERROR : Cannot Read Parameter\n\r");
        return 1;
    }
    return 0;
}

// The threshold is the signed decimal at the start of the text; anything
// else reads as 0, and the filter is on either way.
int32_t leading_signed(const char *text)
{
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

} // namespace

int load_scanner_config()
{
    ScannerConfig &c = scanner_config;
    const NumericKey before_name[] = {
        {"sorviklite_config.@ble[0].en_usb_s1", "Enable USB Dongle\t\t= %d\n\r",
         "QUORIN_ERROR : Invalid USB Dongle Enable Value", &c.en_usb_s1},
        {"sorviklite_config.@ble[0].sensor1_baud_rate", "BLE Baudrate\t\t\t= %d\n\r",
         "QUORIN_ERROR : Invalid BLE baudrate Value", &c.sensor1_baud_rate},
    };
    const NumericKey after_name[] = {
        {"sorviklite_config.@ble[0].sensor1_gpio_shutdown", "BLE Reset GPIO\t\t\t= %d\n\r",
         "QUORIN_ERROR : Invalid BLE Reset GPIO Value", &c.sensor1_gpio_shutdown},
        {"sorviklite_config.@ble[0].SP_S1_SI", "BLE Scan Interval\t\t= %d\n\r",
         "QUORIN_ERROR : Invalid BLE Scan Interval Value", &c.SP_S1_SI},
        {"sorviklite_config.@ble[0].SP_BT4_SW", "BLE Scan Window\t\t\t= %d\n\r",
         "QUORIN_ERROR : Invalid BLE Scan Window Value", &c.SP_BT4_SW},
        {"sorviklite_config.@ble[0].SP_BT4_SD", "BLE Scan duration\t\t= %d\n\r",
         "QUORIN_ERROR : Invalid BLE Scan duration Value", &c.SP_BT4_SD},
        {"sorviklite_config.@ble[0].EN_S1", "Enable Enable Sensor 1\t\t= %d\n\r",
         "QUORIN_ERROR : Invalid Enable Sensor 1 Value", &c.EN_S1},
        {"sorviklite_config.@ble[0].SR_S1", "Sensor 1 Sensing Rate\t\t= %d\n\r",
         "QUORIN_ERROR : Invalid Sensor 1 Sensing Rate Value", &c.SR_S1},
        {"sorviklite_config.@ble[0].PR_S1", "Sensor 1 Max Storage Limit\t= %d\n\r",
         "QUORIN_ERROR : Invalid Sensor 1 Max Storage Limit Value", &c.PR_S1},
    };

    for (const NumericKey &key : before_name)
        if (read_number(key) != 0)
            return 1;
    if (read_text("sorviklite_config.@ble[0].sensor1_dev_name", c.sensor1_dev_name, sizeof c.sensor1_dev_name) != 0)
        return 1;
    con_printf("UART Devie Name\t\t\t= %s\n\r", c.sensor1_dev_name);
    for (const NumericKey &key : after_name)
        if (read_number(key) != 0)
            return 1;

    // Only the uploader uses the batch size, but the package is incomplete
    // without it.
    char value[value_capacity];
    std::memset(value, 0, sizeof value);
    config_get("sorviklite_config.@ble[0].max_rows_upload_S1", value, sizeof value);
    if (value[0] == '\0') {
        con_printf("QUORIN_ERROR : Cannot Read Parameter\n\r");
        return 1;
    }

    std::memset(value, 0, sizeof value);
    config_get("sorviklite_config.@ble[0].S1_RSSI_FILTER", value, sizeof value);
    c.rssi_filter_on = value[0] != '\0';
    c.S1_RSSI_FILTER = c.rssi_filter_on ? leading_signed(value) : 0;
    if (c.rssi_filter_on)
        con_printf("Sensor 1 RSSI Filter\t\t= %d\n\r", static_cast<int>(c.S1_RSSI_FILTER));

    if (read_text("sorviklite_config.@ble[0].database_sensor1", c.database_sensor1, sizeof c.database_sensor1) != 0)
        return 1;
    con_printf("Sensor 1 DB Path\t\t= %s\n\r", c.database_sensor1);

    // No emptiness check here: a missing value fails as an invalid number.
    std::memset(value, 0, sizeof value);
    config_get("sorvikv1-vehicle_config.@vehicle_config[0].en_drv_ctrl", value, sizeof value);
    if (parse_unsigned(value, 0, c.en_drv_ctrl) != 0) {
        con_line("QUORIN_ERROR : Invalid Enable Driver Control Value");
        return 1;
    }

    std::memset(c.macList, 0, sizeof c.macList);
    config_get("sorvikv1-vehicle_config.@vehicle_config[0].macList", c.macList, sizeof c.macList);
    return 0;
}
