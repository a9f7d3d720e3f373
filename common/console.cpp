#include "console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void con_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

void con_line(const char *text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int parse_unsigned(const char *text, int base, uint32_t &out)
{
    errno = 0;
    const unsigned char first = static_cast<unsigned char>(text[0]);
    if (first < '0' || first > '9') {
        con_line("QUORIN_ERROR : Invalid value");
        return 1;
    }
    char *end = nullptr;
    // An unsupported base leaves `end` unset: the tail check means nothing then.
    // strtoull so that the range is 32 bits whatever the width of long.
    unsigned long long value = std::strtoull(text, &end, base);
    if (errno == 0 && value > UINT32_MAX) {
        errno = ERANGE;
        value = UINT32_MAX;
    } else if (errno == ERANGE) {
        value = UINT32_MAX;
    }
    out = static_cast<uint32_t>(value);
    if (errno == EINVAL || end == nullptr) {
        con_line("QUORIN_ERROR : Unsupported value in given base");
        return 1;
    }
    if (*end != '\0') {
        con_line("QUORIN_ERROR : Invalid value");
        return 1;
    }
    if (errno == ERANGE) {
        con_line("QUORIN_ERROR : Out of range");
        return 1;
    }
    return 0;
}
