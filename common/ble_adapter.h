#pragma once
// Recovery of the Bluetooth controller through the board's hciconfig tool.
#include <cstdint>

// Runs "hciconfig hci<index> <action> >/dev/null 2>&1" through the shell
// (see shell_command.h; `stop_fd` ends a command that a stop overtakes).
// 0 when it exits with status 0; otherwise prints "Cannot Execute <command>"
// for `sensor` and returns 1. A command cut short by a stop fails without
// the line: the daemon is on its way out.
int adapter_command(int index, const char *action, int sensor, int stop_fd = -1);

// Takes hci<index> down, waits 1 s, brings it up and waits 2 s (the waits are
// board delays, see delays.h). `retry_count` grows by one before anything
// else, so a failed restart counts too. 0, or 1 after the first failing
// command's line.
int restart_adapter(int index, int sensor, uint32_t &retry_count, int stop_fd = -1);
