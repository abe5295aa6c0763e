// Numbers written as text in arguments and configuration values.
#pragma once

#include <cstdint>
#include <string_view>

// Leading white space, an optional sign, then decimal digits up to the first
// other character; no digits gives 0. Values beyond the 32-bit range stop at
// its limits instead of overflowing.
std::int32_t number_from_text(std::string_view text);

// The low 16 bits of such a number, taken as unsigned.
std::uint16_t port_from_number(std::int32_t number);
