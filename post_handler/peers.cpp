#include "peers.h"

#include "command_line.h"

#include "config.h"
#include "console.h"

#include <climits>
#include <csignal>
#include <sys/types.h>

void signal_peer(uint32_t pid, int sig)
{
    static_assert(sizeof(pid_t) == 4, "pid_t is 32 bits on every target");
    if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX))
        return;
    kill(static_cast<pid_t>(pid), sig);
}

void signal_both_peers(int sig)
{
    signal_peer(status_pid, sig);
    signal_peer(modem_pid, sig);
}

int set_mqtt_status(const char *value)
{
    if (config_set("sorviklite_config", "@mqtt[0]", "mqtt_status", value) != 0) {
        con_printf("QUORIN_ERROR : Cannot Set Value of MQTT Status\n\r");
        return 1;
    }
    return 0;
}
