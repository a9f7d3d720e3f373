// gps_handler: keeps the vehicle's position, speed, course, fix and doors
// current in "/tmp/gps_values.db" and, with sensor 2 enabled, records them at
// the sensing rate into the history database that the uploader sends.
#include "console.h"
#include "current_db.h"
#include "gps_config.h"
#include "history_db.h"
#include "history_logger.h"
#include "history_storage.h"
#include "nmea_reader.h"
#include "shutdown.h"
#include "signals.h"
#include "thread.h"
#include "timing.h"

#include <csignal>
#include <cstdint>
#include <pthread.h>

namespace {

constexpr double kVersion = 1.1;
// The reader opens the port and takes its first values meanwhile.
constexpr uint64_t kReaderHeadStartUs = 2000000;

uint32_t system_manager_pid = 0;

void on_stop_signal(int) { gps::request_shutdown(0); }

void print_usage(const char *program)
{
    con_printf("Quorin GPS Handler\n\r");
    con_printf("========================\n\r");
    con_printf("Verison %.1f\n\r", kVersion);
    con_printf("Usage:\n\r");
    con_printf("%s <system manager pid>\n\r", program);
}

// Workers run with the stop signals blocked, so the handler always runs on
// the main thread and never interrupts a worker's database or port call.
int start_worker(pthread_t &thread, void *(*entry)(void *))
{
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    const int rc = start_worker_thread(&thread, entry, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return rc == 0 ? 0 : 1;
}

// A failed start after the reader runs still lets it put the port back.
int stop_reader(pthread_t reader, int code)
{
    gps::request_shutdown(code);
    pthread_join(reader, nullptr);
    return code;
}

} // namespace

int main(int argc, char **argv)
{
    const char *program = argc > 0 ? argv[0] : "gps_handler";
    gps::shutdown_init();
    install_signal(SIGTERM, on_stop_signal);
    install_signal(SIGINT, on_stop_signal);

    if (argc < 2) {
        con_printf("QUORIN_ERROR : Insufficient number of arguments\n\r");
        print_usage(program);
        return 1;
    }
    if (parse_unsigned(argv[1], 0, system_manager_pid) != 0) {
        con_line("QUORIN_ERROR : Invalid PID Number");
        print_usage(program);
        return 1;
    }
    resume_waits();

    if (gps::load_gps_config() != 0) {
        con_printf("QUORIN_ERROR : Cannot Read configuration file\n\r");
        gps::request_shutdown(4);
        return 4;
    }
    if (gps::gps_config.sensor2_enabled != 0)
        history_storage_temp_beside(gps::gps_config.history_db_path);
    if (gps::open_current_db() != 0) {
        con_printf("QUORIN_ERROR : SENSOR%d : Cannot create GPS database\n\r", gps::sensor_number);
        gps::close_current_db();
        return 2;
    }
    pthread_t reader;
    if (start_worker(reader, gps::nmea_reader) != 0) {
        con_printf("QUORIN_ERROR : Cannot create thread for Vehicle Data\n\r");
        gps::close_current_db();
        return 2;
    }
    gps::pause_unless_stopping(kReaderHeadStartUs);

    pthread_t logger;
    const bool logging = gps::gps_config.sensor2_enabled != 0;
    if (logging) {
        // A history that cannot be opened (read-only or missing directory)
        // must not take the current vehicle row down with it: the logger
        // keeps its rows and opens it once it takes writes.
        if (gps::open_history_db() != 0) {
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot create sensor database\n\r", gps::sensor_number);
            gps::close_history_db();
        }
        if (start_worker(logger, gps::history_logger) != 0) {
            con_printf("QUORIN_ERROR : SENSOR%d : Cannot create thread for sensor\n\r", gps::sensor_number);
            gps::close_history_db();
            return stop_reader(reader, 2);
        }
    }

    while (!gps::wait_for_stop(1000)) {
    }
    if (logging)
        pthread_join(logger, nullptr);
    pthread_join(reader, nullptr);
    con_printf("Exiting Program\n\r");
    return gps::exit_code.load();
}
