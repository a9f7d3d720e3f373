#include "delays.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

uint64_t fixed_delay_us(uint64_t us)
{
#ifdef QUORIN_TEST_HOOKS
    static const unsigned percent = [] {
        const char *text = std::getenv("QUORIN_DELAY_PERCENT");
        const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 100;
        return value >= 1 && value <= 100 ? static_cast<unsigned>(value) : 100u;
    }();
    return us * percent / 100;
#else
    return us;
#endif
}

void fixed_delay(uint64_t us)
{
    const uint64_t scaled = fixed_delay_us(us);
    struct timespec span;
    span.tv_sec = static_cast<time_t>(scaled / 1000000);
    span.tv_nsec = static_cast<long>((scaled % 1000000) * 1000);
    nanosleep(&span, nullptr);
}
