// Streaming conversions between UTF-8 and the single-byte pages.
//
// Each call converts as much as fits in the output and says how much it
// took; a UTF-8 sequence split between calls is carried in a utf8_state.
#pragma once

#include <cstdint>

#include "codepage/stand_ins.h"
#include "codepage/unicode_pages.h"

// The carry of a UTF-8 sequence split between two calls; a fresh record is
// "between characters".
struct utf8_state {
    std::uint32_t code_point = 0;  // bits of the sequence gathered so far
    std::uint8_t needed = 0;       // continuation bytes still to come
    std::uint8_t lower = 0x80;     // the range the next continuation byte
    std::uint8_t upper = 0xBF;     // must lie in (narrower after E0, ED, F0, F4)
};

struct conversion_result {
    int consumed = 0;  // input bytes taken
    int produced = 0;  // output bytes written
};

// UTF-8 to a single-byte page. Invalid input (a truncated, overlong or
// surrogate sequence, a code point past U+10FFFF, a stray byte) becomes
// REPLACEMENT_BYTE once per maximal invalid part, and decoding goes on at
// the next byte that can start a character. A character the page lacks is
// written by the mode. Stops before a character whose output does not fit.
// Bytes of out past the ones produced (within out_room) may be overwritten.
conversion_result utf8_to_page(utf8_state& u, const char* in, int in_count, char* out, int out_room,
                               const unicode_page& page, lacking_mode mode);
// The end of the text: a sequence left unfinished becomes REPLACEMENT_BYTE.
// Returns the bytes written: 0 or 1 (0 with the carry kept when out_room is
// less than 1).
int utf8_finish(utf8_state& u, char* out, int out_room);
// A single-byte page to UTF-8; a byte the page leaves undefined becomes
// REPLACEMENT_BYTE. Stops before a byte whose UTF-8 form does not fit.
// Bytes of out past the ones produced (within out_room) may be overwritten.
conversion_result page_to_utf8(const char* in, int in_count, char* out, int out_room, const unicode_page& page);
