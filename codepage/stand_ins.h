// What a character becomes in a page that lacks it.
#pragma once

#include <cstdint>

// Chosen by configuration for text converted from UTF-8; between two
// single-byte pages only LACKING_STANDIN applies (a byte table holds one
// byte per character).
enum lacking_mode : std::int32_t {
    LACKING_ENTITY = 0,    // "&#N;", which browsers of every age render
    LACKING_STANDIN = 1,   // an ASCII look-alike from the table, else '?'
    LACKING_QUESTION = 2,  // always '?'
    // Chosen by where in a page the character stands, never configured:
    LACKING_SCRIPT_ESCAPE = 3,  // "\uXXXX" (a surrogate pair above U+FFFF), in a script's string literal
    LACKING_CSS_ESCAPE = 4,     // "\XXXX " in a stylesheet
    LACKING_SAFE_STANDIN = 5,   // the stand-in, '?' where it holds a character of markup or code syntax
};
constexpr int LACKING_MODE_COUNT = 6;

// The page's replacement for a character it lacks and for invalid input.
constexpr char REPLACEMENT_BYTE = '?';

// The longest text a lacking character can become: a surrogate pair
// written as two script escapes.
constexpr int LACKING_TEXT_MAX = 12;

// The ASCII look-alike of a character, or null when the table has none.
const char* stand_in_text(char32_t character);
// The stand-in when it is one byte long, else REPLACEMENT_BYTE.
std::uint8_t stand_in_byte(char32_t character);
// Writes what the character becomes by the mode into out (room for
// LACKING_TEXT_MAX bytes) and returns its length.
int lacking_text(char32_t character, lacking_mode mode, char* out);
