#pragma once
// The two door (gate) inputs: gate 1 on GPIO 63, gate 2 on GPIO 48.

namespace gps {

constexpr int kGate1Pin = 63;
constexpr int kGate2Pin = 48;

// Exports each gate that has no sysfs directory yet and sets both to input.
// 0, or 1 after "Cannot Set Direction of GPIO fo Gate N".
int setup_door_inputs();

// Reads both gates and stores their combination in the vehicle state: 0 when
// both read 0, 1 when either reads 1, 255 when either cannot be read.
void sample_doors();

} // namespace gps
