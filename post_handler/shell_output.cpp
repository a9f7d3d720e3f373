#include "shell_output.h"

#include <algorithm>
#include <cstdio>

int read_command_output(const char *command, std::string &output, size_t limit)
{
    output.clear();
    FILE *pipe = popen(command, "r");
    if (pipe == nullptr)
        return 1;
    char chunk[256];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        if (output.size() < limit)
            output.append(chunk, std::min(n, limit - output.size()));
    }
    pclose(pipe);
    return 0;
}

std::string shell_word(const std::string &path)
{
    bool plain = !path.empty();
    for (const char c : path) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                          c == '.' || c == '_' || c == '-';
        plain = plain && safe;
    }
    if (plain)
        return path;
    std::string quoted = "'";
    for (const char c : path) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}
