#pragma once
// Upload cycles of both sensors: the next rows of the history table become
// one JSON message, published on the sensor's topic and confirmed by the
// broker before the cursor database moves.
#include "sensor_channel.h"

#include <cstddef>
#include <string>

// Batches of one sensor that may await their acknowledgement at once with
// QoS 1 or 2 (QoS 0: one).
constexpr size_t kMaxBatchesInFlight = 4;

// Row callbacks (see RowAppender): BLE rows skip a NULL MAC, vehicle-data
// rows a NULL ALTITUDE. Other NULL values are sent as empty texts. With
// mqtt_row_ids 1 each object ends with "id", the row's DBID.
int append_ble_row(void *channel, int columns, char **values, char **names);
int append_vehicle_row(void *channel, int columns, char **values, char **names);

// {"dID":"<client id>","datatype":"<datatype>","Data":[<objects>]}
std::string batch_envelope(const char *client_id, int datatype, const std::string &objects);

// One upload cycle of sensor 1 (BLE, datatype 1) or sensor 2 (VEHICLEDATA,
// datatype 2): publishes the next batch when the window of batches in flight
// has room, then records the batches acknowledged so far. While catching up
// (catch_up 1 and the batch was full) it waits only when the window is full
// and sets catching_up; otherwise it waits until every batch in flight is
// acknowledged. 0 when there was nothing to send or all went well so far; 1
// when the connection was down, the client refused the message, the
// connection was lost or a stop came before the broker confirmed a batch.
// LASTDBID only moves over an unbroken run of acknowledged batches; a batch
// not confirmed is read again by the next cycle, with every batch after it:
// the cursors return to the last confirmed DBID.
int upload_ble_batch();
int upload_vehicle_batch();
