#pragma once
// Signal installation as every daemon does it: no SA_RESTART (an interrupted
// sleep or read returns early) and an empty mask.

// Installs `handler` for `sig`. 0 on success, 1 on failure.
int install_signal(int sig, void (*handler)(int));
