#pragma once
// Reading the scanner's settings from the two UCI packages into
// scanner_config, echoing each accepted value on the console.

// Reads every key in its fixed order and stops at the first missing or
// invalid one, after its line. 0 on success, 1 on failure.
int load_scanner_config();
