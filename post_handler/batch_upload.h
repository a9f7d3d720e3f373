#pragma once
// Upload cycles of both sensors: the next rows of the history table become
// one JSON message, published on the sensor's topic and confirmed by the
// broker before the cursor database moves.
#include "sensor_channel.h"

#include <cstddef>
#include <string>

// The window of batches of one sensor that may await their acknowledgement
// at once with QoS 1 or 2 (QoS 0: one): another batch goes while less than
// kWindowBytes of payload is in flight, up to kMaxBatchesInFlight. Plain
// batches of 50 BLE rows fill it with 4; compressed ones, a tenth of the
// size, would need far more to fill a link's round trip, and the MQTT
// client sends at most 20 messages ahead of their acknowledgements: two
// sensors' windows, a ping and a birth packet stay within that.
constexpr size_t kWindowBytes = 32 * 1024;
constexpr size_t kMaxBatchesInFlight = 8;

// Row callbacks (see RowAppender): BLE rows skip a NULL MAC, vehicle-data
// rows a NULL ALTITUDE. Other NULL values are sent as empty texts. With
// mqtt_row_ids 1 each object ends with "id", the row's DBID.
int append_ble_row(void *channel, int columns, char **values, char **names);
int append_vehicle_row(void *channel, int columns, char **values, char **names);

// {"dID":"<client id>","datatype":"<datatype>","Data":[<objects>]}
std::string batch_envelope(const char *client_id, int datatype, const std::string &objects);

// The delivery rule: LASTDBID (confirmed_cursor) only ever moves to the last
// row of a batch whose ticket is done and whose every earlier batch's ticket
// is done too. A failed ticket sends the sensor back to that row: every batch
// after it is read again. So no row is confirmed that the broker did not
// acknowledge; a row can arrive twice (a batch whose acknowledgement was lost
// with a client, then read again), never zero times.

// Confirms the run of acknowledged batches at the head of the sensor's
// window, and rolls the sensor back after a failed one. Does not block. 0, or
// 1 when it rolled back.
int settle_ble_batches();
int settle_vehicle_batches();

// Whether the sensor would publish now: its channel is open, its window has
// room, and its period came (with nothing in flight) or it is catching up.
bool ble_batch_ready();
bool vehicle_batch_ready();

// Reads the sensor's next batch and publishes it (BLE: datatype 1 on
// mqtt_topic; vehicle data: datatype 2 on mqtt_vehicle_data_topic), keeping
// its ticket in the window. Does not wait. 0 when there was nothing new or
// the batch is out; 1 when the client refused it or it could not be built
// (memory), after a roll-back.
int upload_ble_batch();
int upload_vehicle_batch();
