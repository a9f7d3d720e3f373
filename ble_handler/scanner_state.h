#pragma once
// Process-wide state of the BLE scanner: the stop flag and exit status that
// every thread polls, the configuration read once at start-up, and the
// scanner's fixed constants.
#include <atomic>
#include <cstdint>

// Sensor number shown in "SENSOR%d" of every line of this daemon.
constexpr int scanner_sensor = 1;
// The controller's reset line, fixed on the board whatever the UART settings.
constexpr int ble_reset_gpio = 14;
// The controller is always hci0.
constexpr int hci_device_index = 0;

constexpr const char *vehicle_db_path = "/tmp/gps_values.db";
constexpr const char *cursor_db_path = "/tmp/sensor1_lastptr.db";
constexpr const char *driver_db_path = "/tmp/driver_maclist.db";

// One field per configuration key, named after it; text capacities include
// the terminator. Written once before any worker thread starts.
struct ScannerConfig {
    uint32_t en_usb_s1;
    uint32_t sensor1_baud_rate;
    char sensor1_dev_name[10];
    uint32_t sensor1_gpio_shutdown;
    uint32_t SP_S1_SI;    // scan interval, ms
    uint32_t SP_BT4_SW;   // scan window, ms
    uint32_t SP_BT4_SD;   // length of one listening window, s (low 16 bits)
    uint32_t EN_S1;       // 0 = stay idle
    uint32_t SR_S1;       // scan cycle period, s
    uint32_t PR_S1;       // history file size limit, MiB
    int32_t S1_RSSI_FILTER;  // dBm; reports below it are dropped
    bool rssi_filter_on;     // only when the key is present
    char database_sensor1[50];
    uint32_t en_drv_ctrl;
    char macList[20];    // driver's device, 12 upper-case hex digits, or empty
};

extern ScannerConfig scanner_config;

extern std::atomic<bool> quit_flag;
extern std::atomic<int32_t> exit_code;

// Sets quit_flag, then exit_code, cancels the periodic waits and wakes a
// scan window that is waiting for the controller. Async-signal-safe.
void request_shutdown(int32_t code);

// Creates the pipe through which request_shutdown wakes waiting threads.
// 0 or 1.
int open_shutdown_pipe();

// Descriptor that becomes readable once a shutdown is requested; -1 before
// open_shutdown_pipe.
int shutdown_fd();
