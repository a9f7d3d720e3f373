#pragma once
// The uploader's command line: three process identifiers.
#include <cstdint>

// First argument: parsed and validated, not used afterwards.
extern uint32_t system_manager_pid;
// Second and third: the peers told about the broker connection.
extern uint32_t status_pid;
extern uint32_t modem_pid;

// Prints the five lines of the usage text with `program` as invocation name.
void print_usage(const char *program);

// Parses argv[1..3] into the three identifiers, in order. 0, or 1 after the
// error line(s) and the usage text.
int parse_command_line(int argc, char **argv);
