// status_handler: shows the system's state on the status LED. Other processes
// choose the pattern with signals; arguments are ignored and nothing is read
// but the clock.
#include "console.h"
#include "gpio.h"
#include "led_patterns.h"
#include "signal_reactions.h"

int main()
{
    install_signal_reactions();
    half_period = slow_half_period_us;
    prepare_status_led();
    while (!quit_flag) {
        switch (led_mode) {
        case 1:
            run_flash_cycle();
            break;
        case 2:
            run_double_flash_cycle();
            break;
        default:
            run_blink_cycle();
            break;
        }
    }
    gpio_write(status_led_pin, 0);
    con_printf("Exiting Program\n\r");
    return 0;
}
