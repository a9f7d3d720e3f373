#include "batch_upload.h"

#include "batch_gzip.h"
#include "json_text.h"
#include "mqtt_connection.h"
#include "publish_ack.h"
#include "upload_cursor.h"
#include "uploader_config.h"

#include <cstdio>
#include <new>

namespace {

struct RowKey {
    const char *key;
    int column;  // position in the table, from 0
};

// Key of each JSON member and the column it comes from; DBID (the last
// column) is not sent.
constexpr RowKey kBleKeys[] = {{"dt", 0}, {"M", 1},  {"R", 2}, {"PL", 3},
                               {"G", 4},  {"GL", 5}, {"S", 6}, {"D", 7}};
constexpr int kBleColumns = 9;
constexpr RowKey kVehicleKeys[] = {{"dt", 0}, {"A", 1}, {"S", 2}, {"G", 3}, {"GL", 4}, {"COG", 5}, {"D", 6}};
constexpr int kVehicleColumns = 8;

template <size_t N>
int append_row(void *context, int columns, char **values, const RowKey (&keys)[N], int expected_columns)
{
    auto &channel = *static_cast<SensorChannel *>(context);
    // A table of another shape is not one the sensor daemons write; its rows
    // are left alone rather than read out of bounds.
    if (columns < expected_columns || values[1] == nullptr)
        return 0;
    take_dbid(channel, values[columns - 1]);
    std::string &batch = channel.batch_text;
    batch += '{';
    for (size_t i = 0; i < N; ++i) {
        if (i != 0)
            batch += ',';
        const char *value = values[keys[i].column];
        json_append_member(batch, keys[i].key, value != nullptr ? value : "");
    }
    if (uploader_config.mqtt_row_ids == 1) {
        const char *dbid = values[columns - 1];
        batch += ',';
        json_append_member(batch, "id", dbid != nullptr ? dbid : "");
    }
    batch += "},";
    return 0;
}

struct UploadKind {
    const char *table;
    int columns;
    int datatype;
    const char *topic;
    RowAppender append;
};

// Reads the next batch into `envelope`. 0 with a message to publish, 1 when
// there is nothing new, 2 when memory ran out (nothing is kept of it).
int build_message(SensorChannel &channel, const UploadKind &kind, std::string &envelope)
{
    try {
        if (query_batch(channel.sensor_db.get(), kind.table, uploader_config.max_rows_upload_S1, kind.columns, channel,
                        kind.append) != 0) {
            std::string().swap(channel.batch_text);
            return 1;
        }
        envelope = batch_envelope(uploader_config.client_id, kind.datatype, channel.batch_text);
    } catch (const std::bad_alloc &) {
        std::string().swap(channel.batch_text);
        std::string().swap(envelope);
        return 2;
    }
    std::string().swap(channel.batch_text);
    return 0;
}

// Every batch in flight is read again: the sensor returns to its last
// confirmed row. If the client still delivers a copy, the broker sees those
// rows twice, never zero times.
void roll_back(SensorChannel &channel)
{
    for (const InFlightBatch &batch : channel.in_flight)
        ack_forget(batch.ticket);
    channel.in_flight.clear();
    channel.read_cursor = channel.confirmed_cursor;
    channel.backlog = false;
}

// LASTDBID moves here and nowhere else: over the batches at the head of the
// window whose tickets are done, oldest first, up to the first that is not.
int settle(SensorChannel &channel)
{
    const uint64_t was = channel.confirmed_cursor;
    while (!channel.in_flight.empty() && ack_state(channel.in_flight.front().ticket) == 0) {
        const InFlightBatch head = channel.in_flight.front();
        ack_forget(head.ticket);
        channel.in_flight.erase(channel.in_flight.begin());
        channel.confirmed_cursor = head.last_dbid;
    }
    if (channel.confirmed_cursor != was)
        store_cursor(channel.cursor_db.get(), channel.confirmed_cursor, channel.sensor);
    if (channel.in_flight.empty() || ack_state(channel.in_flight.front().ticket) != 1)
        return 0;
    roll_back(channel);
    return 1;
}

// At QoS 0 a batch completes when written out, so there is nothing to overlap.
bool window_full(const SensorChannel &channel)
{
    if (uploader_config.qos == 0)
        return !channel.in_flight.empty();
    size_t bytes = 0;
    for (const InFlightBatch &batch : channel.in_flight)
        bytes += batch.bytes;
    return channel.in_flight.size() >= kMaxBatchesInFlight || bytes >= kWindowBytes;
}

// Without a backlog a period's batch waits until the one before it is
// confirmed, so a slow link never holds more than one of them.
bool ready(const SensorChannel &channel)
{
    if (!channel.channel_open || window_full(channel))
        return false;
    return channel.backlog || (channel.period_due && channel.in_flight.empty());
}

int upload_batch(SensorChannel &channel, const UploadKind &kind)
{
    channel.period_due = false;
    std::string envelope;
    const int built = build_message(channel, kind, envelope);
    // A batch that could not be built is one that was not confirmed: its
    // rows are read again later rather than the process ending without its
    // shutdown sequence.
    if (built == 2) {
        roll_back(channel);
        return 1;
    }
    channel.backlog = built == 0 && uploader_config.catch_up == 1 && channel.batch_full;
    if (built != 0)
        return 0;
    // The 1 MiB bound applies to the JSON text, so the same rows form the
    // same batches either way. A batch that cannot be compressed (memory) is
    // one that was not confirmed, as one that could not be built.
    if (uploader_config.mqtt_compress == 1) {
        std::string member;
        const int failed = gzip_batch(envelope, member);
        envelope.swap(member);
        if (failed != 0) {
            roll_back(channel);
            return 1;
        }
    }
    const Ticket ticket = publish_tracked(kind.topic, envelope);
    if (ticket == 0) {
        roll_back(channel);
        return 1;
    }
    channel.in_flight.push_back({ticket, channel.read_cursor, envelope.size()});
    return 0;
}

} // namespace

int append_ble_row(void *channel, int columns, char **values, char **)
{
    return append_row(channel, columns, values, kBleKeys, kBleColumns);
}

int append_vehicle_row(void *channel, int columns, char **values, char **)
{
    return append_row(channel, columns, values, kVehicleKeys, kVehicleColumns);
}

std::string batch_envelope(const char *client_id, int datatype, const std::string &objects)
{
    char type[16];
    std::snprintf(type, sizeof type, "%d", datatype);
    std::string envelope;
    envelope.reserve(objects.size() + 64);
    envelope += '{';
    json_append_member(envelope, "dID", client_id);
    envelope += ',';
    json_append_member(envelope, "datatype", type);
    envelope += ",\"Data\":[";
    envelope += objects;
    envelope += "]}";
    return envelope;
}

int settle_ble_batches() { return settle(ble_channel); }

int settle_vehicle_batches() { return settle(vehicle_channel); }

bool ble_batch_ready() { return ready(ble_channel); }

bool vehicle_batch_ready() { return ready(vehicle_channel); }

int upload_ble_batch()
{
    return upload_batch(ble_channel, {"BLE", kBleColumns, 1, uploader_config.ble_topic, append_ble_row});
}

int upload_vehicle_batch()
{
    return upload_batch(vehicle_channel,
                        {"VEHICLEDATA", kVehicleColumns, 2, uploader_config.vehicle_data_topic, append_vehicle_row});
}
