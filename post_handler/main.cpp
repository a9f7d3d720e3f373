// post_handler: uploads the rows that the BLE scanner and the GPS daemon
// buffer to the MQTT broker, and keeps the broker connection.
#include "post_handler/command_line.h"
#include "post_handler/device_ip.h"
#include "post_handler/main_loop.h"
#include "post_handler/mqtt_connection.h"
#include "post_handler/uploader_config.h"
#include "post_handler/uploader_state.h"

#include "console.h"
#include "mqtt.h"
#include "timing.h"

#include <csignal>

int main(int argc, char **argv)
{
    if (parse_command_line(argc, argv) != 0)
        return 1;
    install_stop_signals();
    resume_waits();
    allow_connect();
    read_device_ip();
    if (read_uploader_config() != 0) {
        con_printf("QUORIN_ERROR : Cannot Read configuration file\n\r");
        request_shutdown(4);
        return 4;
    }
    // A broker that drops a TLS link mid-write must cost a reconnect, not
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
    if (start_connection_thread() != 0) {
        con_printf("QUORIN_ERROR : Cannot create thread for MQTT\n\r");
        request_shutdown(3);
        return 3;
    }
    run_main_loop();
    const int status = run_shutdown_sequence();
    mosquitto_lib_cleanup();
    return status;
}
