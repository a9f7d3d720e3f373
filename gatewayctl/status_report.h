#pragma once
// "gatewayctl status": what an engineer logged into a vehicle's gateway needs
// to see at once. Reads /proc, the configuration and the databases; changes
// nothing.
#include <cstdio>

// Prints the report to `out` (complete whatever the outcome). Returns 0 when
// the five daemons and the manager run once each; 3 when any of them runs
// more than once; else 4 when daemons run without the manager; else 1 (one or
// more daemons, or the manager, do not run).
int print_status(FILE *out);
