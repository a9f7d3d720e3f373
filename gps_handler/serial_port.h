#pragma once
// The GPS receiver's serial port "/dev/ttyS1": opened once per run, set to
// 9600 baud 8N1 raw non-blocking input, restored to what it was at the end.
#include <cstddef>
#include <termios.h>

namespace gps {

// One read pass collects at most 999 characters and the terminator.
constexpr size_t kBatchCapacity = 1000;

struct SerialPort {
    int fd = -1;
    bool configured = false;
    struct termios saved;  // settings found at open, put back at the end
};

// Opens the device, saves its settings and applies the receiver's. 0, or 1
// after "Serial Port cannot be opened" (nothing left open).
int open_serial_port(SerialPort &port);

// Reads into `batch` (cleared first) until a read returns nothing, a stop is
// requested or the text ends in CR or LF. True when the last read returned
// data, so the text is worth scanning; false when it is to be dropped.
bool collect_batch(SerialPort &port, char (&batch)[kBatchCapacity]);

// Puts the saved settings back and closes the port, if it was configured.
void restore_serial_port(SerialPort &port);

} // namespace gps
