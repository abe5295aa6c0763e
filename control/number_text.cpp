/*
 * Parses decimal text into a 32-bit number held within its limits, and cuts such a number down to
 * a port.
 */
#include "control/number_text.h"

#include <limits>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::int32_t number_from_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    // Steps past either sign, but only '-' sets the flag.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate as a negative number: its range holds the int32 minimum.
    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    std::int64_t value = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        value = value * 10 - (text[i] - '0');
        // Limiting after each digit keeps the 64-bit value from overflowing, however many digits
        // follow.
        if (value < lowest) value = lowest;
    }
    if (negative) return static_cast<std::int32_t>(value);
    // "2147483648" fits as a negative number but not as a positive one, so it becomes 2147483647.
    const std::int64_t positive = -value;
    return positive > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                               : static_cast<std::int32_t>(positive);
}

// Out-of-range numbers wrap: 65537 gives 1 and -1 gives 65535.
std::uint16_t port_from_number(std::int32_t number) {
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(number) & 0xFFFFu);
}
