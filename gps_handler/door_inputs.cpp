#include "door_inputs.h"

#include "console.h"
#include "gpio.h"
#include "paths.h"
#include "vehicle_state.h"

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

namespace gps {

namespace {

void export_if_missing(int pin)
{
    char dir[100];
    std::snprintf(dir, sizeof dir, "/sys/class/gpio/gpio%d", pin);
    struct stat info;
    if (stat(fixed_path(dir).c_str(), &info) != 0)
        gpio_export(pin);
}

} // namespace

int setup_door_inputs()
{
    export_if_missing(kGate1Pin);
    export_if_missing(kGate2Pin);
    if (gpio_set_direction(kGate1Pin, "in") != 0) {
        con_printf("QUORIN_ERROR : Cannot Set Direction of GPIO fo Gate 1\n\r");
        return 1;
    }
    if (gpio_set_direction(kGate2Pin, "in") != 0) {
        con_printf("QUORIN_ERROR : Cannot Set Direction of GPIO fo Gate 2\n\r");
        return 1;
    }
    return 0;
}

void sample_doors()
{
    const int gate1 = gpio_read(kGate1Pin);
    const int gate2 = gpio_read(kGate2Pin);
    // A failed read is -1, whose low byte makes the combination 255.
    const uint8_t door = static_cast<uint8_t>(static_cast<uint8_t>(gate1) | static_cast<uint8_t>(gate2));
    vehicle_state_set_door(door);
}

} // namespace gps
