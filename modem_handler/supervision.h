#pragma once
// The supervision loop: recover the modem, wait for the network interface,
// confirm reachability, tell the system manager, then watch the link.
#include <sys/types.h>

// Receives SIGTSTP each time the link is confirmed up.
extern unsigned int system_manager_pid;

// 1 after a reachability check that followed a recovery succeeded; 0 once a
// re-check fails.
extern int link_up;

// Switches the modem off when it is on (power-off pulse, else reset), then on
// again, and brings the interface up. 0, or 1 after the pause that precedes
// the next pass.
int recover_modem();

// Looks for the interface up to 40 times, a second apart. 1 only when all 40
// looks failed; a stop request ends the wait early with 0 (the reachability
// check that follows then fails at once).
int wait_for_interface();

// Watches a confirmed link: while re-checks are on, probes reachability every
// 2 s. Returns when a re-check fails (link_up back to 0) or on stop.
void watch_link();

// Runs passes until a stop is requested.
void supervise();
