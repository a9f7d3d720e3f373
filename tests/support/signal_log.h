#pragma once
// Reading the log of sim/signal_recorder, the stand-in peer that records the
// signals it receives.
#include <string>
#include <vector>

struct RecordedSignal {
    long long at_ms;   // since the recorder started
    std::string name;  // "SIGUSR1", ...
};

std::vector<RecordedSignal> recorded_signals(const std::string &log_path);
// Just the names, in order of receipt.
std::vector<std::string> recorded_signal_names(const std::string &log_path);
