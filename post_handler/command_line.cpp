#include "command_line.h"

#include "console.h"

uint32_t system_manager_pid = 0;
uint32_t status_pid = 0;
uint32_t modem_pid = 0;

void print_usage(const char *program)
{
    con_printf("Quorin Post Handler\n\r");
    con_printf("========================\n\r");
    con_printf("Verison %.1f\n\r", 1.2);
    con_printf("Usage:\n\r");
    con_printf("%s <System Manager Process ID> <Status Process ID> < Modem Handler PID>\n\r", program);
}

int parse_command_line(int argc, char **argv)
{
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "post_handler";
    if (argc < 4) {
        con_printf("QUORIN_ERROR : Insufficient number of arguments\n\r");
        print_usage(program);
        return 1;
    }
    uint32_t *targets[] = {&system_manager_pid, &status_pid, &modem_pid};
    for (int i = 0; i < 3; ++i) {
        if (parse_unsigned(argv[i + 1], 0, *targets[i]) != 0) {
            con_line("QUORIN_ERROR : Invalid PID Number");
            print_usage(program);
            return 1;
        }
    }
    return 0;
}
