#include "report_store.h"

#include "scanner_state.h"
#include "sensor_db.h"
#include "snapshot_thread.h"

#include <cstdio>
#include <cstring>

void format_address(const uint8_t *address, char (&text)[address_text_capacity])
{
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", address[5], address[4], address[3], address[2],
                  address[1], address[0]);
}

void format_payload(const AdvReport &report, char (&text)[payload_text_capacity])
{
    text[0] = '\0';
    const size_t octets = report.data_length <= max_adv_data ? report.data_length : max_adv_data;
    for (size_t i = 0; i < octets; ++i)
        std::snprintf(text + 2 * i, sizeof text - 2 * i, "%02X", report.data[i]);
}

bool store_report(const AdvReport &report, time_t now)
{
    const int rssi = report.rssi;
    if (scanner_config.rssi_filter_on && rssi < scanner_config.S1_RSSI_FILTER)
        return false;

    char address[address_text_capacity];
    format_address(report.address, address);
    if (scanner_config.en_drv_ctrl != 0 && scanner_config.macList[0] != '\0' &&
        std::strcmp(address, scanner_config.macList) == 0)
        record_driver_sighting(address, rssi, std::time(nullptr));

    char when[32];
    struct tm local;
    if (localtime_r(&now, &local) == nullptr || std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) == 0)
        when[0] = '\0';
    char payload[payload_text_capacity];
    format_payload(report, payload);
    const VehicleSnapshot vehicle = copy_vehicle_snapshot();

    // Rows would be lost silently without the insert statement.
    if (scanner_dbs.report_insert == nullptr)
        return true;
    KeptRow row;
    row_text(row, when);
    row_text(row, address);
    row_int(row, rssi);
    row_text(row, payload);
    row_text(row, vehicle.GPS);
    row_int(row, vehicle.GLOCK);
    row_int(row, vehicle.SPEED);
    row_int(row, vehicle.DOOR);
    store_row(row);
    return true;
}
