// UTF-8 to and from the single-byte pages: a table look-up per character,
// with ASCII runs copied eight bytes at a time.
//
// The decoder follows the UTF-8 decoder of the WHATWG Encoding Standard, so
// invalid input gives as many replacements as a browser would show.
#include "codepage/utf8_conversion.h"

#include <cstring>

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;

struct cursor {
    const unsigned char* in;
    int in_count;
    int i;  // next input byte
    char* out;
    int room;
    int o;  // next output byte
};

bool put_byte(cursor& c, std::uint8_t value) {
    if (c.o >= c.room) {
        return false;
    }
    c.out[c.o++] = static_cast<char>(value);
    return true;
}

bool put_character(cursor& c, char32_t character, const unicode_page& page, lacking_mode mode) {
    if (character < 0x80) {
        return put_byte(c, static_cast<std::uint8_t>(character));
    }
    const int b = byte_for_character(page, character);
    if (b >= 0) {
        return put_byte(c, static_cast<std::uint8_t>(b));
    }
    char text[LACKING_TEXT_MAX];
    const int length = lacking_text(character, mode, text);
    if (c.room - c.o < length) {
        return false;
    }
    std::memcpy(c.out + c.o, text, static_cast<std::size_t>(length));
    c.o += length;
    return true;
}

// A lead byte: how many continuation bytes follow and the range of the first.
bool start_sequence(utf8_state& u, std::uint8_t b) {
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

// One input byte through the decoder; false, with nothing taken and the
// carry unchanged, when the output does not fit.
bool step(utf8_state& u, cursor& c, const unicode_page& page, lacking_mode mode) {
    const std::uint8_t b = c.in[c.i];
    if (u.needed == 0) {
        if (b < 0x80) {
            if (!put_byte(c, b)) {
                return false;
            }
        } else if (!start_sequence(u, b) && !put_byte(c, REPLACEMENT_BYTE)) {
            return false;
        }
        ++c.i;
        return true;
    }
    if (b < u.lower || b > u.upper) {
        // The sequence ended early; this byte is looked at again afresh.
        if (!put_byte(c, REPLACEMENT_BYTE)) {
            return false;
        }
        u = utf8_state{};
        return true;
    }
    const utf8_state before = u;
    u.lower = 0x80;
    u.upper = 0xBF;
    u.code_point = u.code_point << 6 | (b & 0x3Fu);
    if (--u.needed == 0) {
        if (!put_character(c, u.code_point, page, mode)) {
            u = before;
            return false;
        }
        u.code_point = 0;
    }
    ++c.i;
    return true;
}

void copy_ascii_run(cursor& c) {
    while (c.in_count - c.i >= 8 && c.room - c.o >= 8) {
        std::uint64_t word;
        std::memcpy(&word, c.in + c.i, sizeof word);
        if ((word & HIGH_BITS) != 0) {
            return;
        }
        std::memcpy(c.out + c.o, &word, sizeof word);
        c.i += 8;
        c.o += 8;
    }
}

// A whole two-byte sequence the page has (most Cyrillic text); false
// leaves it to step.
bool take_two_byte_character(cursor& c, const unicode_page& page) {
    if (c.in_count - c.i < 2 || c.o >= c.room) {
        return false;
    }
    const std::uint8_t lead = c.in[c.i];
    const std::uint8_t next = c.in[c.i + 1];
    if (lead < 0xC2 || lead > 0xDF || (next & 0xC0) != 0x80) {
        return false;
    }
    const int b = byte_for_character(page, static_cast<char32_t>((lead & 0x1Fu) << 6 | (next & 0x3Fu)));
    if (b < 0) {
        return false;
    }
    c.out[c.o++] = static_cast<char>(b);
    c.i += 2;
    return true;
}

}  // namespace

conversion_result utf8_to_page(utf8_state& u, const char* in, int in_count, char* out, int out_room,
                               const unicode_page& page, lacking_mode mode) {
    cursor c{reinterpret_cast<const unsigned char*>(in), in_count, 0, out, out_room, 0};
    while (c.i < c.in_count) {
        if (u.needed == 0) {
            copy_ascii_run(c);
            if (take_two_byte_character(c, page)) {
                continue;
            }
            if (c.i == c.in_count) {
                break;
            }
        }
        if (!step(u, c, page, mode)) {
            break;
        }
    }
    return {c.i, c.o};
}

int utf8_finish(utf8_state& u, char* out, int out_room) {
    if (u.needed == 0) {
        return 0;
    }
    if (out_room < 1) {
        return 0;
    }
    out[0] = REPLACEMENT_BYTE;
    u = utf8_state{};
    return 1;
}

conversion_result page_to_utf8(const char* in, int in_count, char* out, int out_room, const unicode_page& page) {
    cursor c{reinterpret_cast<const unsigned char*>(in), in_count, 0, out, out_room, 0};
    while (c.i < c.in_count) {
        copy_ascii_run(c);
        if (c.i == c.in_count) {
            break;
        }
        const std::uint32_t form = page.utf8[c.in[c.i]];
        const int length = static_cast<int>(form >> 24);
        if (c.room - c.o < length) {
            break;
        }
        for (int k = 0; k < length; ++k) {
            c.out[c.o + k] = static_cast<char>(form >> (8 * k));
        }
        c.o += length;
        ++c.i;
    }
    return {c.i, c.o};
}
