// One byte at a time through the UTF-8 decoder, for every conversion that
// reads UTF-8: the rules of the WHATWG Encoding Standard, so invalid input
// gives as many replacements as a browser would show.
#pragma once

#include <cstdint>

#include "codepage/utf8_conversion.h"

// What utf8_step did with its byte.
enum utf8_step_result : int {
    UTF8_OUTPUT_FULL = -1,  // nothing taken, the carry unchanged
    UTF8_LOOK_AGAIN = 0,    // a sequence ended early: the byte starts afresh
    UTF8_BYTE_TAKEN = 1,
};

// A lead byte: how many continuation bytes follow and the range of the first.
constexpr bool utf8_start_sequence(utf8_state& u, std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) {
        u.needed = 1;
        u.code_point = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
        u.needed = 2;
        u.code_point = b & 0x0Fu;
        u.lower = b == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        u.upper = b == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        u.needed = 3;
        u.code_point = b & 0x07u;
        u.lower = b == 0xF0 ? 0x90 : 0x80;
        u.upper = b == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return false;
    }
    return true;
}

// Feeds byte b: a whole character goes to put_character(char32_t), each
// maximal invalid part to put_replacement(); either returns false when the
// output has no room, and the step then takes nothing.
template <typename PutCharacter, typename PutReplacement>
utf8_step_result utf8_step(utf8_state& u, std::uint8_t b, PutCharacter put_character,
                           PutReplacement put_replacement) {
    if (u.needed == 0) {
        if (b < 0x80) return put_character(char32_t{b}) ? UTF8_BYTE_TAKEN : UTF8_OUTPUT_FULL;
        if (utf8_start_sequence(u, b)) return UTF8_BYTE_TAKEN;
        return put_replacement() ? UTF8_BYTE_TAKEN : UTF8_OUTPUT_FULL;
    }
    if (b < u.lower || b > u.upper) {
        if (!put_replacement()) return UTF8_OUTPUT_FULL;
        u = utf8_state{};
        return UTF8_LOOK_AGAIN;
    }
    const utf8_state before = u;
    u.lower = 0x80;
    u.upper = 0xBF;
    u.code_point = u.code_point << 6 | (b & 0x3Fu);
    if (--u.needed == 0) {
        if (!put_character(char32_t{u.code_point})) {
            u = before;
            return UTF8_OUTPUT_FULL;
        }
        u.code_point = 0;
    }
    return UTF8_BYTE_TAKEN;
}
