#pragma once
// Signals the supervisor reacts to: SIGTERM and SIGINT stop it, SIGUSR1 and
// SIGUSR2 switch the periodic reachability re-checks on and off.
#include <atomic>
#include <cstdint>

// Set by SIGUSR1 (broker connection lost), cleared by SIGUSR2 (connected).
// Keeps its value across recoveries.
extern std::atomic<uint8_t> recheck_enabled;

// Installs one handler for SIGTERM, SIGINT, SIGUSR1 and SIGUSR2 (no restart
// flag, empty mask). 0, or 1 when one could not be installed.
int install_supervisor_signals();
