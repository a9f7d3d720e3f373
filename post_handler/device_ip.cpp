#include "device_ip.h"

#include "shell_output.h"

#include <algorithm>
#include <cstring>
#include <string>

char device_ip[20] = "";

void read_device_ip()
{
    std::string output;
    device_ip[0] = '\0';
    if (read_command_output("ifconfig 3g-GSM | grep 'inet addr:' | cut -d: -f2 | awk '{ print  $1}'", output, 4096) != 0)
        return;
    const char *blanks = " \t\r\n\v\f";
    const size_t start = output.find_first_not_of(blanks);
    if (start == std::string::npos)
        return;
    const size_t end = output.find_first_of(blanks, start);
    const std::string word = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t length = std::min(word.size(), sizeof device_ip - 1);
    std::memcpy(device_ip, word.data(), length);
    device_ip[length] = '\0';
}
