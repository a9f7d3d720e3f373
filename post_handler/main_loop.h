#pragma once
// The uploader's 900 ms main loop and its shutdown sequence.

// Opens the sensor channels and runs uploads and pings while connected,
// until quit_flag is set.
void run_main_loop();

// Writes mqtt_status "0", closes the open channels, waits for the connection
// thread, tells status_pid (SIGUSR1) and prints "Exiting Program". Returns
// exit_code.
int run_shutdown_sequence();
