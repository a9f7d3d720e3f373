#include "sensor_channel.h"

#include "db.h"
#include "upload_cursor.h"
#include "uploader_config.h"

#include <unistd.h>

SensorChannel ble_channel;
SensorChannel vehicle_channel;

void configure_channels()
{
    const UploaderConfig &c = uploader_config;
    ble_channel.sensor = 1;
    ble_channel.cursor_path = "/tmp/sensor1_lastptr.db";
    vehicle_channel.sensor = 2;
    vehicle_channel.cursor_path = "/tmp/sensor2_lastptr.db";
    ble_channel.enabled = c.EN_S1;
    ble_channel.posting_rate = c.PR_S1;
    ble_channel.database_path = c.database_sensor1;
    vehicle_channel.enabled = c.EN_S2;
    vehicle_channel.posting_rate = c.PR_S2;
    vehicle_channel.database_path = c.database_sensor2;
}

int open_channel(SensorChannel &channel)
{
    // The sensor daemon creates the file; until then the channel stays closed
    // without a word.
    if (access(channel.database_path, R_OK | W_OK) != 0)
        return 1;
    sqlite3 *raw = nullptr;
    const int rc = db_open_waiting(channel.database_path, SQLITE_OPEN_READONLY, raw);
    channel.sensor_db.reset(raw);
    if (rc != SQLITE_OK) {
        channel.sensor_db.reset();
        return 1;
    }
    if (open_cursor_db(channel) != 0) {
        close_channel(channel);
        return 1;
    }
    channel.channel_open = true;
    return 0;
}

void close_channel(SensorChannel &channel)
{
    channel.cursor_db.reset();
    channel.sensor_db.reset();
    channel.channel_open = false;
}
