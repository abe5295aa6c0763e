/*
 * Turns the system's monotonic seconds and nanoseconds into whole milliseconds, rounding down.
 */
#include "platform/clock.h"

#include <ctime>

std::int64_t monotonic_milliseconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
