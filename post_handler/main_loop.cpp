#include "main_loop.h"

#include "batch_upload.h"
#include "command_line.h"
#include "mqtt_connection.h"
#include "peers.h"
#include "ping.h"
#include "sensor_channel.h"
#include "uploader_config.h"
#include "uploader_state.h"

#include "console.h"
#include "timing.h"

#include <csignal>
#include <ctime>

namespace {

// One sleep, not a run of short ones: a stop signal that reaches this thread
// ends it at once, one that reaches the other thread is seen within the
// period, and the loop costs one wake-up per period.
void pause_main_loop()
{
    struct timespec period = {0, 900 * 1000 * 1000};
    nanosleep(&period, nullptr);
}

// Opens a closed channel, or runs its upload when it is due or the channel
// is catching up with a backlog. 1 when the upload failed, which ends the
// iteration.
int serve_channel(SensorChannel &channel, int (*upload)())
{
    if (channel.enabled == 0)
        return 0;
    if (!channel.channel_open) {
        // No upload in the iteration in which the channel opens.
        open_channel(channel);
        return 0;
    }
    if (!channel.catching_up && tick_due(channel.upload_deadline, channel.posting_rate) != 0)
        return 0;
    return upload();
}

bool catching_up() { return ble_channel.catching_up || vehicle_channel.catching_up; }

} // namespace

void run_main_loop()
{
    configure_channels();
    uint32_t ping_deadline = 1;
    while (!quit_flag.load()) {
        // A backlog goes as fast as the link takes it; each iteration still
        // serves both sensors and the ping, and sees a stop.
        if (!catching_up())
            pause_main_loop();
        handle_stop_signal();
        if (quit_flag.load())
            break;
        if (!mqtt_connected.load()) {
            ble_channel.catching_up = vehicle_channel.catching_up = false;
            continue;
        }
        if (serve_channel(ble_channel, upload_ble_batch) != 0)
            continue;
        if (serve_channel(vehicle_channel, upload_vehicle_batch) != 0)
            continue;
        if (tick_due(ping_deadline, uploader_config.LHI_RATE) == 0)
            send_ping();
    }
    handle_stop_signal();
}

int run_shutdown_sequence()
{
    set_mqtt_status("0");
    for (SensorChannel *channel : {&ble_channel, &vehicle_channel}) {
        if (channel->channel_open)
            close_channel(*channel);
    }
    join_connection_thread();
    signal_peer(status_pid, SIGUSR1);
    con_printf("Exiting Program\n\r");
    return exit_code.load();
}
