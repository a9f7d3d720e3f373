#include "gpio.h"

#include "console.h"
#include "fd.h"
#include "paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// "/sys/class/gpio/gpio<pin>/<leaf>" under the root; built in 100 bytes.
std::string line_file(int pin, const char *leaf)
{
    char path[100];
    std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/%s", pin, leaf);
    return fixed_path(path);
}

int write_pin_number(const char *control, int pin)
{
    UniqueFd fd(open(fixed_path(control).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid())
        return -1;
    char text[12];
    const int len = std::snprintf(text, sizeof text, "%d", pin);
    // The kernel refuses a second export of a line as busy; that is fine.
    ssize_t ignored = write(fd.get(), text, static_cast<size_t>(len));
    (void)ignored;
    return 0;
}

// One-byte write shared by active_low and value.
int write_flag(int pin, const char *leaf, int flag)
{
    UniqueFd fd(open(line_file(pin, leaf).c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) {
        con_printf("QUORIN_ERROR : Failed to open gpio value for writing for GPIO %d\n\r", pin);
        return 1;
    }
    const char byte = flag != 0 ? '1' : '0';
    if (write(fd.get(), &byte, 1) != 1) {
        con_printf("QUORIN_ERROR : Failed to write value for GPIO %d\n\r", pin);
        return 1;
    }
    return 0;
}

} // namespace

int gpio_export(int pin)
{
    if (write_pin_number("/sys/class/gpio/export", pin) != 0) {
        con_printf("QUORIN_ERROR : Failed to open export for writing\n\r");
        return 1;
    }
    return 0;
}

int gpio_unexport(int pin)
{
    if (write_pin_number("/sys/class/gpio/unexport", pin) != 0) {
        std::fputs("Failed to open unexport for writing\n", stderr);
        return -1;
    }
    return 0;
}

int gpio_set_direction(int pin, const char *direction)
{
    UniqueFd fd(open(line_file(pin, "direction").c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) {
        con_printf("QUORIN_ERROR : Failed to open gpio direction file for GPIO %d\n\r", pin);
        return 1;
    }
    if (write(fd.get(), direction, std::strlen(direction)) < 0) {
        con_printf("QUORIN_ERROR : Failed to set direction for GPIO %d\n\r", pin);
        return 1;
    }
    return 0;
}

int gpio_set_active_low(int pin, int flag) { return write_flag(pin, "active_low", flag); }

int gpio_write(int pin, int level) { return write_flag(pin, "value", level); }

int gpio_read(int pin)
{
    UniqueFd fd(open(line_file(pin, "value").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        con_printf("QUORIN_ERROR : Failed to open gpio value for reading for GPIO %d\n\r", pin);
        return -1;
    }
    char text[4] = {0};
    if (read(fd.get(), text, 3) < 0) {
        con_printf("QUORIN_ERROR : Failed to read value for GPIO %d\n\r", pin);
        return -1;
    }
    return std::atoi(text);
}
