#include "signal_log.h"

#include "test_root.h"

#include <sstream>

std::vector<RecordedSignal> recorded_signals(const std::string &log_path)
{
    std::vector<RecordedSignal> out;
    std::istringstream log(read_file(log_path));
    RecordedSignal entry;
    while (log >> entry.at_ms >> entry.name)
        out.push_back(entry);
    return out;
}

std::vector<std::string> recorded_signal_names(const std::string &log_path)
{
    std::vector<std::string> names;
    for (const auto &entry : recorded_signals(log_path))
        names.push_back(entry.name);
    return names;
}
