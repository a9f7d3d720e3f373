#pragma once
// Hardware reset of the BLE controller through its reset line.

// Exports the reset line if needed, drives it low for 1 s, then high, and
// gives the controller 5 s to boot. 0 on success; 1 after a console line
// when the line cannot be set as an output or driven.
int reset_ble_controller();
