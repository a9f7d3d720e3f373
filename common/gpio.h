#pragma once
// Board GPIO lines through the kernel's sysfs interface (/sys/class/gpio,
// relocated by fixed_path). Every call opens one file, does one write or read
// and closes it again; nothing is kept between calls.

// Writes the line number to "export". 0 even when the kernel refuses it
// (already exported); 1 when the export file cannot be opened.
int gpio_export(int pin);

// Writes the line number to "unexport". 0, or -1 (message on stderr).
int gpio_unexport(int pin);

// Writes `direction` ("in" or "out") to the line's direction file. 0 or 1.
int gpio_set_direction(int pin, const char *direction);

// Writes "1" (flag non-zero) or "0" to the line's active_low file. 0 or 1.
int gpio_set_active_low(int pin, int flag);

// The line's level (0 or 1), or -1 when the value file cannot be read.
int gpio_read(int pin);

// Writes "1" (level non-zero) or "0" to the line's value file. 0 or 1.
int gpio_write(int pin, int level);
