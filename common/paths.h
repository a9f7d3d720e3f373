#pragma once
// Fixed paths of the board (sysfs, serial device, /tmp databases, /etc files).
// Tests and the demo relocate them under a root directory of their own.
#include <string>

// Returns `path` prefixed with $QUORIN_ROOT when that variable is set and not
// empty, else `path` unchanged. `path` is absolute ("/tmp/gps_values.db").
std::string fixed_path(const char *path);
