#include "ble_adapter.h"

#include "console.h"
#include "delays.h"

#include "shell_command.h"

#include <cstdio>

int adapter_command(int index, const char *action, int sensor, int stop_fd)
{
    char command[100];
    std::snprintf(command, sizeof command, "hciconfig hci%d %s >/dev/null 2>&1", index, action);
    if (run_shell(command, nullptr, stop_fd) == 0)
        return 0;
    if (stop_pending(stop_fd))
        return 1;
    con_printf("QUORIN_ERROR : SENSOR%d : Cannot Execute %s\n\r", sensor, command);
    return 1;
}

int restart_adapter(int index, int sensor, uint32_t &retry_count, int stop_fd)
{
    ++retry_count;
    if (adapter_command(index, "down", sensor, stop_fd) != 0)
        return 1;
    // The controller needs a moment down before it comes back cleanly, and
    // again after it is up before it takes commands.
    fixed_delay(1000000);
    if (adapter_command(index, "up", sensor, stop_fd) != 0)
        return 1;
    fixed_delay(2000000);
    return 0;
}
