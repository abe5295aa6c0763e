// Latin transliteration for clients without Cyrillic fonts: every Cyrillic
// letter of the five pages becomes ASCII by the table of ICAO Doc 9303
// (the one machine-readable passports use), written in the letter case of
// the original; a capital's longer form is capitalised ("Shch").
#pragma once

#include "codepage/stand_ins.h"
#include "codepage/unicode_pages.h"
#include "codepage/utf8_conversion.h"

// Bytes the longest transliterated letter takes ("shch").
constexpr int TRANSLIT_TEXT_MAX = 4;

// The ASCII form of a Cyrillic letter, or null for any other character.
// The soft sign has none in the table and becomes "".
const char* translit_text(char32_t character);
// A single-byte page to ASCII: letters by the table, other characters
// beyond ASCII as the mode writes a lacking one, a byte the page leaves
// undefined as REPLACEMENT_BYTE. Stops before a character whose text does
// not fit.
conversion_result page_to_translit(const char* in, int in_count, char* out, int out_room, const unicode_page& page,
                                   lacking_mode mode);
// UTF-8 to ASCII in the same way; invalid input becomes REPLACEMENT_BYTE
// as utf8_to_page makes it, and a sequence split between calls is carried
// in u (utf8_finish ends it).
conversion_result utf8_to_translit(utf8_state& u, const char* in, int in_count, char* out, int out_room,
                                   lacking_mode mode);
