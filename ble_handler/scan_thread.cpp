#include "scan_thread.h"

#include "ble_adapter.h"
#include "console.h"
#include "db.h"
#include "history_storage.h"
#include "scan_window.h"
#include "scanner_state.h"
#include "sensor_db.h"
#include "timing.h"

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <ctime>
#include <sys/socket.h>

namespace {

constexpr uint32_t max_restarts = 3;
constexpr int command_timeout_ms = 1000;

struct ScanThreadState {
    int device = -1;
    bool scan_ready = false;
    uint32_t retry_count = 0;
    uint32_t cycle_deadline = 0;
    struct hci_filter saved_filter;
    uint16_t scan_interval = 0;
    uint16_t scan_window = 0;
};

uint32_t now_seconds() { return static_cast<uint32_t>(std::time(nullptr)); }

void interval_wait(ScanThreadState &st) { wait_next_tick(st.cycle_deadline, scanner_config.SR_S1); }

// The next cycle opens the device and sets scanning up again from nothing.
void close_device(ScanThreadState &st)
{
    if (st.device >= 0)
        hci_close_dev(st.device);
    st.device = -1;
    st.scan_ready = false;
}

// An adapter restart resets the controller (scanning is off afterwards) and
// may hand the kernel a new device: whatever was set up before is of no use.
void restart(ScanThreadState &st)
{
    close_device(st);
    restart_adapter(hci_device_index, scanner_sensor, st.retry_count, shutdown_fd());
}

void recover(ScanThreadState &st)
{
    restart(st);
    interval_wait(st);
}

void disable_scanning(int device) { hci_le_set_scan_enable(device, 0x00, 0x00, command_timeout_ms); }

// Brings the controller up, opens it and starts passive scanning with a
// socket filter that lets only LE Meta events through. 0, or 1 after its
// line (the caller recovers).
int set_up_device(ScanThreadState &st)
{
    if (adapter_command(hci_device_index, "up", scanner_sensor, shutdown_fd()) != 0)
        return 1;
    st.device = hci_open_dev(hci_device_index);
    if (st.device < 0) {
        con_printf("QUORIN_ERROR : SENSOR%d : Could not open device\n\r", scanner_sensor);
        return 1;
    }
    disable_scanning(st.device);
    if (hci_le_set_scan_parameters(st.device, 0x00, st.scan_interval, st.scan_window, 0x00, 0x00,
                                   command_timeout_ms) < 0) {
        con_printf("QUORIN_ERROR : SENSOR%d : Set scan parameters failed\n\r", scanner_sensor);
        return 1;
    }
    if (hci_le_set_scan_enable(st.device, 0x01, 0x00, command_timeout_ms) < 0) {
        con_printf("QUORIN_ERROR : SENSOR%d : Enable scan failed\n\r", scanner_sensor);
        disable_scanning(st.device);
        return 1;
    }
    socklen_t length = sizeof st.saved_filter;
    if (getsockopt(st.device, SOL_HCI, HCI_FILTER, &st.saved_filter, &length) < 0) {
        con_printf("QUORIN_ERROR : SENSOR%d : Could not get socket options\n\r", scanner_sensor);
        disable_scanning(st.device);
        return 1;
    }
    struct hci_filter filter;
    hci_filter_clear(&filter);
    hci_filter_set_ptype(HCI_EVENT_PKT, &filter);
    hci_filter_set_event(EVT_LE_META_EVENT, &filter);
    if (setsockopt(st.device, SOL_HCI, HCI_FILTER, &filter, sizeof filter) < 0) {
        con_printf("QUORIN_ERROR : SENSOR%d : Could not set socket options\n\r", scanner_sensor);
        disable_scanning(st.device);
        return 1;
    }
    st.scan_ready = true;
    st.cycle_deadline = now_seconds() + scanner_config.SR_S1;
    return 0;
}

// Reopens the history after a compaction (or after a failed one left it
// without its insert statement). Each failed attempt restarts the adapter;
// gives up on a stop request or once the restarts are used up, which the
// next cycle turns into the end of the thread. 0 when open.
int reopen_sensor_db(ScanThreadState &st)
{
    if (scanner_dbs.sensor != nullptr)
        close_db(scanner_dbs.sensor);
    while (!quit_flag.load() && st.retry_count < max_restarts) {
        if (open_sensor_db() == 0)
            return 0;
        release_insert();
        close_db(scanner_dbs.sensor);
        restart(st);
    }
    return 1;
}

void shut_down(ScanThreadState &st)
{
    // Nothing stored may be lost at an orderly stop.
    commit_rows();
    if (st.scan_ready) {
        setsockopt(st.device, SOL_HCI, HCI_FILTER, &st.saved_filter, sizeof st.saved_filter);
        disable_scanning(st.device);
        close_device(st);
    }
    release_insert();
    if (scanner_dbs.cursor_open) {
        const int rc = close_db(scanner_dbs.cursor);
        if (rc != SQLITE_OK) {
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot close Last Ptr Daatabase\n\r", scanner_sensor);
            con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", scanner_sensor, rc);
        }
        scanner_dbs.cursor_open = false;
    }
    if (scanner_dbs.sensor != nullptr) {
        const int rc = close_db(scanner_dbs.sensor);
        if (rc != SQLITE_OK) {
            con_printf("QUORIN_ERROR : SENSOR%d : Database cannot be closed\n\r", scanner_sensor);
            con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", scanner_sensor, rc);
        }
    }
}

} // namespace

uint16_t controller_units(uint32_t milliseconds)
{
    return static_cast<uint16_t>((milliseconds * 8u) / 5u);
}

void *scan_thread(void *)
{
    ScanThreadState st;
    st.scan_interval = controller_units(scanner_config.SP_S1_SI);
    st.scan_window = controller_units(scanner_config.SP_BT4_SW);
    st.cycle_deadline = now_seconds() + scanner_config.SR_S1;

    while (!quit_flag.load()) {
        if (st.retry_count >= max_restarts) {
            con_printf("QUORIN_ERROR : SENSOR%d : Software Retries done\n\r", scanner_sensor);
            commit_rows();
            request_shutdown(3);
            return nullptr;
        }
        if (!st.scan_ready && set_up_device(st) != 0) {
            recover(st);
            continue;
        }
        // Rows would be lost silently without the insert statement.
        if (scanner_dbs.report_insert == nullptr && reopen_sensor_db(st) != 0)
            continue;
        float size = 0;
        if (db_size_mb(scanner_config.database_sensor1, size, scanner_sensor) != 0) {
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot get file Size\n\r", scanner_sensor);
            recover(st);
            continue;
        }
        const float limit = static_cast<float>(scanner_config.PR_S1);
        bool full = limit <= size;
        // At the limit the file is compacted only when pruning freed enough
        // to bring it below; a failed compaction is reported, and pruning
        // goes on so that a later one can succeed.
        if (full && compact_sensor_db() == 0 && db_size_mb(scanner_config.database_sensor1, size, scanner_sensor) == 0)
            full = limit <= size;
        history_report_limit(scanner_dbs.full, full, scanner_sensor, scanner_config.PR_S1);
        if (!full) {
            // A failed socket (the controller left the bus, the kernel
            // dropped the device) never delivers again: the next cycle
            // opens the device anew.
            const int failed =
                scan_window(st.device, static_cast<uint16_t>(scanner_config.SP_BT4_SD & 0xFFFF), scanner_sensor);
            // The window's rows reach storage together, whatever ended it.
            commit_rows();
            if (failed != 0)
                close_device(st);
        }
        if (prune_uploaded() != 0)
            continue;
        interval_wait(st);
    }
    shut_down(st);
    return nullptr;
}
