// The time that only goes forward, for deadlines.
#pragma once

#include <cstdint>

// Milliseconds on a clock that no change of the time of day moves.
std::int64_t monotonic_milliseconds();
