#include "ble_reset.h"

#include "console.h"
#include "delays.h"
#include "gpio.h"
#include "paths.h"
#include "scanner_state.h"

#include <cstdio>
#include <sys/stat.h>

int reset_ble_controller()
{
    char line_dir[100];
    std::snprintf(line_dir, sizeof line_dir, "/sys/class/gpio/gpio%d", ble_reset_gpio);
    struct stat info;
    if (stat(fixed_path(line_dir).c_str(), &info) != 0)
        gpio_export(ble_reset_gpio);
    if (gpio_set_direction(ble_reset_gpio, "out") != 0) {
        con_printf("QUORIN_ERROR : Cannot Set Direction of BLE Reset GPIO\n\r");
        return 1;
    }
    if (gpio_write(ble_reset_gpio, 0) != 0) {
        con_printf("QUORIN_ERROR : Cannot Reset BLE");
        return 1;
    }
    fixed_delay(1000000);
    if (gpio_write(ble_reset_gpio, 1) != 0) {
        con_printf("QUORIN_ERROR : Cannot Reset BLE");
        return 1;
    }
    // The controller's firmware boots after the reset is released.
    fixed_delay(5000000);
    return 0;
}
