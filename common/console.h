#pragma once
// Console conventions and number parsing shared by every daemon.
//
// Everything goes to standard output and is flushed at once: a log collector
// reads the console line by line. Formatted lines end "\n\r"; fixed texts
// written "as a line" end with a single "\n".
#include <cstdint>

// printf-style output, flushed before returning. The caller supplies the
// line ending ("\n\r" for formatted lines).
void con_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes `text` followed by a single line feed, flushed.
void con_line(const char *text);

// Converts `text` (base as for strtoul; 0 = automatic) to an unsigned 32-bit
// number. Returns 0 on success; on failure prints one of "Invalid value",
// "Out of range" or "Unsupported value in given base" as an error line and
// returns 1. `out` is written as soon as the conversion ran (step 3 of the
// rules), so an out-of-range text leaves 2^32 - 1 in it; a text that does not
// start with a decimal digit leaves it untouched.
int parse_unsigned(const char *text, int base, uint32_t &out);
