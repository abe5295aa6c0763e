// The Unicode character of every byte of the single-byte pages, as the
// build takes them from the C library's iconv (tools/make_unicode_maps.cpp).
#pragma once

#include <array>

#include "codepage/translation_tables.h"

// A byte the page leaves undefined; never a Unicode character.
constexpr char32_t NO_CHARACTER = 0xFFFFFFFF;

using unicode_map = std::array<char32_t, 256>;

// Indexed by codepage_index; the user's entry is all zero (not generated).
extern const std::array<unicode_map, CODEPAGE_COUNT> iconv_unicode_maps;
