#include "main_loop.h"

#include "batch_upload.h"
#include "command_line.h"
#include "mqtt_connection.h"
#include "peers.h"
#include "ping.h"
#include "publish_ack.h"
#include "sensor_channel.h"
#include "uploader_config.h"
#include "uploader_state.h"

#include "console.h"
#include "timing.h"

#include <chrono>
#include <csignal>
#include <ctime>

namespace {

// The timed jobs fall on whole seconds; with nothing to send the loop sleeps
// until just after the next one, or until a delivery changes or a stop comes.
constexpr auto kPastTheSecond = std::chrono::milliseconds(5);

std::chrono::milliseconds until_next_second()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::milliseconds(1000 - now.tv_nsec / 1000000) + kPastTheSecond;
}

struct ChannelJobs {
    SensorChannel &channel;
    int (*settle)();
    bool (*ready)();
    int (*upload)();
};

// Opens a closed channel, or marks its period and publishes its next batch
// when it is ready. 1 when the upload failed, which ends the iteration.
int serve_channel(const ChannelJobs &jobs)
{
    SensorChannel &channel = jobs.channel;
    if (channel.enabled == 0)
        return 0;
    if (!channel.channel_open) {
        // No upload in the iteration in which the channel opens.
        open_channel(channel);
        return 0;
    }
    if (tick_due(channel.upload_deadline, channel.posting_rate) == 0)
        channel.period_due = true;
    return jobs.ready() ? jobs.upload() : 0;
}

} // namespace

void run_main_loop()
{
    configure_channels();
    const ChannelJobs jobs[] = {
        {ble_channel, settle_ble_batches, ble_batch_ready, upload_ble_batch},
        {vehicle_channel, settle_vehicle_batches, vehicle_batch_ready, upload_vehicle_batch},
    };
    uint32_t ping_deadline = 1;
    while (!quit_flag.load()) {
        // Taken before anything is looked at, so that a delivery that changes
        // during this round cuts the wait at its end short.
        const uint64_t seen = ack_changes();
        handle_stop_signal();
        if (quit_flag.load())
            break;
        // Acknowledgements move LASTDBID, and a lost link or client sends
        // both sensors back to their last confirmed row, connected or not.
        for (const ChannelJobs &job : jobs) {
            if (job.channel.channel_open)
                job.settle();
        }
        const bool connected = mqtt_connected.load();
        // While the broker is unreachable nothing is opened, uploaded or pinged.
        if (connected && serve_channel(jobs[0]) == 0 && serve_channel(jobs[1]) == 0 &&
            tick_due(ping_deadline, uploader_config.LHI_RATE) == 0)
            send_ping();
        // A sensor with a backlog and room in its window goes again at once;
        // otherwise the loop waits for an acknowledgement or the next second.
        if (!connected || !(ble_batch_ready() || vehicle_batch_ready()))
            ack_wait_change(seen, until_next_second());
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
