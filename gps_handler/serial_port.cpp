#include "serial_port.h"

#include "console.h"
#include "paths.h"
#include "shutdown.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace gps {

namespace {

void apply_receiver_settings(struct termios &tio)
{
    std::memset(&tio, 0, sizeof tio);
    tio.c_iflag = IGNPAR;
    tio.c_oflag = 0;
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 10;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
}

} // namespace

int open_serial_port(SerialPort &port)
{
    const int fd = open(fixed_path("/dev/ttyS1").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct termios wanted;
    apply_receiver_settings(wanted);
    // A device that is not a terminal has no settings to save and restore;
    // it is treated like one that cannot be opened.
    if (fd < 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0 || tcgetattr(fd, &port.saved) != 0 ||
        tcsetattr(fd, TCSANOW, &wanted) != 0) {
        if (fd >= 0)
            close(fd);
        con_printf("QUORIN_ERROR : Serial Port cannot be opened\n\r");
        return 1;
    }
    port.fd = fd;
    port.configured = true;
    return 0;
}

bool collect_batch(SerialPort &port, char (&batch)[kBatchCapacity])
{
    std::memset(batch, 0, sizeof batch);
    size_t length = 0;
    for (;;) {
        // Asking for the room left minus one keeps the text terminated; with
        // the buffer full the read asks for nothing, gets nothing, and the
        // batch that never reached a line end is dropped.
        const ssize_t got = read(port.fd, batch + length, sizeof batch - length - 1);
        if (got <= 0)
            return false;
        length += static_cast<size_t>(got);
        if (quit_flag.load() != 0)
            return true;
        const char last = batch[length - 1];
        if (last == '\n' || last == '\r')
            return true;
    }
}

void restore_serial_port(SerialPort &port)
{
    if (!port.configured)
        return;
    tcsetattr(port.fd, TCSANOW, &port.saved);
    close(port.fd);
    port.fd = -1;
    port.configured = false;
}

} // namespace gps
