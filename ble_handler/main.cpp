// ble_handler: the BLE scanner (sensor 1). Resets the controller, creates its
// databases and runs the scan and vehicle snapshot threads until SIGTERM or
// SIGINT, or until the scan thread gives up.
#include "ble_reset.h"
#include "console.h"
#include "history_storage.h"
#include "scan_thread.h"
#include "scanner_config.h"
#include "scanner_state.h"
#include "sensor_db.h"
#include "signals.h"
#include "snapshot_thread.h"
#include "thread.h"
#include "timing.h"

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace {

void on_stop_signal(int) { request_shutdown(0); }

void print_usage(const char *program)
{
    con_printf("Quorin GPS Handler\n\r");
    con_printf("========================\n\r");
    con_printf("Verison %.1f\n\r", 1.1);
    con_printf("Usage:\n\r");
    con_printf("%s <system manager pid>\n\r", program);
}

// Prints the close failure lines, if any, of a database given up at start-up.
void close_after_failure(sqlite3 *&db, const char *what)
{
    const int rc = close_db(db);
    if (rc != SQLITE_OK) {
        con_printf("QUORIN_ERROR : SENSOR%d : %s cannot be closed\n\r", scanner_sensor, what);
        con_printf("QUORIN_ERROR : SENSOR%d : Status = %d\n\r", scanner_sensor, rc);
    }
}

} // namespace

int main(int argc, char **argv)
{
    open_shutdown_pipe();
    install_signal(SIGTERM, on_stop_signal);
    install_signal(SIGINT, on_stop_signal);

    if (argc < 2) {
        con_printf("QUORIN_ERROR : Insufficient number of arguments\n\r");
        print_usage(argv[0]);
        return 1;
    }
    uint32_t system_manager_pid = 0;
    if (parse_unsigned(argv[1], 0, system_manager_pid) != 0) {
        con_line("QUORIN_ERROR : Invalid PID Number");
        print_usage(argv[0]);
        return 1;
    }

    resume_waits();
    if (load_scanner_config() != 0) {
        con_printf("QUORIN_ERROR : Cannot Read configuration file\n\r");
        request_shutdown(4);
        return 4;
    }

    pthread_t scanner{};
    if (scanner_config.EN_S1 != 0) {
        if (reset_ble_controller() != 0) {
            request_shutdown(1);
            return 1;
        }
        history_storage_temp_beside(scanner_config.database_sensor1);
        if (scanner_config.en_drv_ctrl != 0 && open_driver_db() != 0) {
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot create driver database\n\r", scanner_sensor);
            close_after_failure(scanner_dbs.driver, "Driver Database");
            return 3;
        }
        // A history that cannot be opened (read-only or missing directory)
        // is opened again by the scan thread, on its budget of restarts.
        if (open_sensor_db() != 0) {
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot create sensor database\n\r", scanner_sensor);
            release_insert();
            close_after_failure(scanner_dbs.sensor, "Database");
        }
        pthread_t snapshot;
        if (start_worker_thread(&snapshot, snapshot_thread, nullptr) != 0) {
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot create thread for GPS Values\n\r", scanner_sensor);
            return 3;
        }
        pthread_detach(snapshot);
        if (start_worker_thread(&scanner, scan_thread, nullptr) != 0) {
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot create thread for sensor\n\r", scanner_sensor);
            request_shutdown(3);
            return 3;
        }
    }

    while (!quit_flag.load())
        sleep(1);
    if (scanner_config.EN_S1 != 0) {
        pthread_join(scanner, nullptr);
        close_db(scanner_dbs.driver);
    }
    return exit_code.load();
}
