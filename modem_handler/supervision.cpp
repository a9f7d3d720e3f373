#include "supervision.h"

#include "console.h"
#include "modem_power.h"
#include "reachability.h"
#include "shell_command.h"
#include "signal_handler.h"
#include "stop_request.h"

#include <csignal>
#include <cstdint>
#include <unistd.h>

unsigned int system_manager_pid = 0;
int link_up = 0;

namespace {

constexpr uint64_t retry_pause_us = 2000000;
constexpr uint64_t power_cycle_pause_us = 2000000;
constexpr uint64_t interface_retry_us = 1000000;
constexpr int interface_attempts = 40;
constexpr uint64_t watch_interval_us = 2000000;

constexpr const char *interface_up_command = "ifup GSM > /dev/null  2>&1";
constexpr const char *interface_present_command = "ifconfig | grep 3g-GSM > /dev/null  2>&1";

void announce_link_up()
{
    // Sent directly, never through a shell, and only to the manager that
    // started this process: once that manager is gone its pid may belong to
    // another process, which SIGTSTP would stop. A failed send is ignored.
    if (getppid() == static_cast<pid_t>(system_manager_pid))
        kill(static_cast<pid_t>(system_manager_pid), SIGTSTP);
    else
        con_printf("QUORIN_ERROR : Process %u is not the system manager that started this one; "
                   "link-up signal not sent\n\r",
                   system_manager_pid);
    link_up = 1;
}

// A modem that will not power off is reset instead.
int switch_modem_off() { return power_off_pulse() == 0 || reset_pulse() == 0 ? 0 : 1; }

} // namespace

int recover_modem()
{
    if (modem_status() == 1 && switch_modem_off() != 0) {
        pause_us(retry_pause_us);
        return 1;
    }
    pause_us(power_cycle_pause_us);
    if (power_on_pulse() != 0) {
        pause_us(retry_pause_us);
        return 1;
    }
    run_shell(interface_up_command);
    return 0;
}

int wait_for_interface()
{
    for (int attempt = 0; attempt < interface_attempts; ++attempt) {
        if (quit_flag)
            return 0;
        if (run_shell(interface_present_command) == 0)
            return 0;
        pause_us(interface_retry_us);
    }
    return 1;
}

void watch_link()
{
    while (!quit_flag) {
        if (recheck_enabled && check_reachability() != 0) {
            link_up = 0;
            return;
        }
        pause_us(watch_interval_us);
    }
}

void supervise()
{
    while (!quit_flag) {
        if (recover_modem() != 0 || wait_for_interface() != 0 || check_reachability() != 0)
            continue;
        announce_link_up();
        watch_link();
    }
}
