#pragma once
// "gatewayctl status": what an engineer logged into a vehicle's gateway needs
// to see at once. Reads /proc, the configuration and the databases; changes
// nothing.
#include <cstdio>

// Prints the report to `out`. Returns 0 when all five daemons run, 1 when one
// or more do not (the report is complete either way).
int print_status(FILE *out);
