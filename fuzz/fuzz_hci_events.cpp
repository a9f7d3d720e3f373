// Arbitrary bytes from the controller, as the scanner reads them from its
// socket: one packet per input, through the event walk, the window's
// de-duplication and the report storage into an in-memory history.
#include "hci_events.h"
#include "scan_window.h"
#include "scanner_state.h"
#include "sensor_db.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool set_up()
{
    std::snprintf(scanner_config.database_sensor1, sizeof scanner_config.database_sensor1, ":memory:");
    scanner_config.en_drv_ctrl = 1;
    std::snprintf(scanner_config.macList, sizeof scanner_config.macList, "AABBCCDDEEFF");
    if (open_sensor_db() != 0)
        return false;
    // The driver's table, in memory too, so that sightings run their SQL.
    if (sqlite3_open(":memory:", &scanner_dbs.driver) != SQLITE_OK)
        return false;
    return sqlite3_exec(scanner_dbs.driver,
                        "CREATE TABLE BLE(MAC varchar, RSSI INT, DT INT, DBID INTEGER PRIMARY KEY AUTOINCREMENT);",
                        nullptr, nullptr, nullptr) == SQLITE_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = set_up();
    static unsigned runs = 0;
    if (!ready)
        return 0;
    // The first octet steers the RSSI filter; the rest is what one read of
    // the socket returns, never more than the scanner's buffer.
    if (size > 0) {
        scanner_config.rssi_filter_on = (data[0] & 0x80) != 0;
        scanner_config.S1_RSSI_FILTER = static_cast<int8_t>(data[0] << 1);
        ++data;
        --size;
    }
    uint8_t packet[hci_packet_capacity];
    const size_t length = size < sizeof packet ? size : sizeof packet;
    std::memcpy(packet, data, length);
    SeenList seen_list;
    handle_event_packet(packet, length, seen_list, scanner_sensor);
    // Keep the in-memory history small over millions of runs.
    if (++runs % 4096 == 0)
        sqlite3_exec(scanner_dbs.sensor, "DELETE FROM BLE", nullptr, nullptr, nullptr);
    return 0;
}
