#include "nmea_reader.h"

#include "current_db.h"
#include "door_inputs.h"
#include "nmea.h"
#include "serial_port.h"
#include "shutdown.h"
#include "vehicle_state.h"

namespace gps {

namespace {

// Board pauses: after each scanned read, after an empty one, after a failed open.
constexpr uint64_t kBatchPauseUs = 1000000;
constexpr uint64_t kIdlePauseUs = 100000;
constexpr uint64_t kOpenRetryPauseUs = 1000000;

void advance(const char *sentence, SentenceCycle &cycle)
{
    switch (cycle.step) {
    case 0:
        if (nmea_match_id(sentence, "$GPGGA") == 0 && vehicle_state_parse_gga(sentence) == 0)
            cycle.step = 1;
        break;
    case 1:
        if (nmea_match_id(sentence, "$GPVTG") == 0 && vehicle_state_parse_vtg(sentence) == 0)
            cycle.step = 2;
        break;
    case 2:
        if (nmea_match_id(sentence, "$GNGSA") == 0 && vehicle_state_parse_gsa(sentence) == 0)
            cycle.step = 3;
        break;
    default:
        // Any sentence closes the cycle, unexamined; a failed write is tried
        // again by the next cycle.
        write_current_row();
        cycle.step = 0;
        break;
    }
}

} // namespace

void scan_batch(const char *batch, SentenceCycle &cycle)
{
    NmeaScan scan;
    nmea_scan_start(scan, batch);
    char sentence[kNmeaSentenceCapacity];
    while (nmea_scan_next(scan, sentence) == 0)
        advance(sentence, cycle);
}

void *nmea_reader(void *)
{
    vehicle_state_reset();
    if (setup_door_inputs() != 0) {
        request_shutdown(4);
        close_current_db();
        return nullptr;
    }
    SerialPort port;
    SentenceCycle cycle;
    unsigned failures = 0;
    char batch[kBatchCapacity];
    while (quit_flag.load() == 0) {
        sample_doors();
        if (!port.configured && open_serial_port(port) != 0) {
            note_failure(failures);
            pause_unless_stopping(kOpenRetryPauseUs);
            continue;
        }
        if (!collect_batch(port, batch)) {
            pause_unless_stopping(kIdlePauseUs);
            continue;
        }
        scan_batch(batch, cycle);
        pause_unless_stopping(kBatchPauseUs);
    }
    restore_serial_port(port);
    close_current_db();
    return nullptr;
}

} // namespace gps
