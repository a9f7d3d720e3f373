// modem_handler: keeps the cellular data link up. It powers the modem through
// its GPIO lines, brings up the network interface, confirms that the Internet
// answers, tells the system manager (SIGTSTP), and power-cycles the modem when
// a re-check finds the link gone.
#include "console.h"
#include "modem_power.h"
#include "reachability.h"
#include "signal_handler.h"
#include "stop_request.h"
#include "supervision.h"

#include <climits>
#include <cstdint>

namespace {

constexpr double version = 1.2;

void print_usage(const char *program)
{
    con_printf("Quorin GSM Modem Handler\n\r");
    con_printf("========================\n\r");
    con_printf("Verison %.1f\n\r", version);
    con_printf("Usage:\n\r");
    con_printf("%s <system manager pid>\n\r", program);
}

// Process identifier 0 and values beyond the pid range would turn the link-up
// signal into one for a whole process group, or for every process.
int parse_system_manager_pid(const char *text)
{
    uint32_t pid = 0;
    if (parse_unsigned(text, 0, pid) != 0 || pid == 0 || pid > static_cast<uint32_t>(INT_MAX))
        return 1;
    system_manager_pid = pid;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const char *program = argc > 0 ? argv[0] : "modem_handler";
    install_supervisor_signals();
    if (argc < 2) {
        con_printf("QUORIN_ERROR : Insufficient number of arguments\n\r");
        print_usage(program);
        return 1;
    }
    if (parse_system_manager_pid(argv[1]) != 0) {
        con_line("QUORIN_ERROR : Invalid PID Number");
        print_usage(program);
        return 1;
    }
    con_printf("Starting Modem Handler\n\r");
    load_reachability_hosts();
    if (prepare_modem_lines() != 0)
        return 1;
    power_on_pulse();
    supervise();
    return exit_code;
}
