// UTF-8 to and from the single-byte pages: a table look-up per character,
// and vector blocks (utf8_vector.h) for the text most pages are made of.
#include "codepage/utf8_conversion.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codepage/utf8_decoder.h"
#include "codepage/utf8_vector.h"

namespace {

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

// One input byte through the decoder; false, with nothing taken and the
// carry unchanged, when the output does not fit.
bool step(utf8_state& u, cursor& c, const unicode_page& page, lacking_mode mode) {
    const utf8_step_result r = utf8_step(
        u, c.in[c.i], [&](char32_t character) { return put_character(c, character, page, mode); },
        [&] { return put_byte(c, REPLACEMENT_BYTE); });
    if (r == UTF8_OUTPUT_FULL) return false;
    c.i += r;
    return true;
}

// ASCII and whole two-byte sequences the page has (most Cyrillic text), a
// look-up each, until anything else or past limit input bytes; false when
// it took nothing. Bounded, so that the block path gets the text back soon.
// (Everything is read into locals first: stores through char* could
// alias the cursor, and the compiler would reload it at every byte.)
bool take_fast_run(cursor& c, const unicode_page& page, int limit) {
    const unsigned char* in = c.in;
    const int in_count = std::min(c.in_count, c.i + limit);
    char* out = c.out;
    const int room = c.room;
    const std::uint8_t* low_bytes = page.low_bytes.data();
    const int start = c.i;
    int i = c.i;
    int o = c.o;
    while (o < room && i < in_count) {
        const std::uint8_t b = in[i];
        if (b < 0x80) {
            out[o++] = static_cast<char>(b);
            ++i;
            continue;
        }
        if (i + 1 >= c.in_count || static_cast<unsigned>(b - 0xC2) > 0xDF - 0xC2 || (in[i + 1] & 0xC0) != 0x80) {
            break;
        }
        const std::uint8_t value = low_bytes[(b & 0x1Fu) << 6 | (in[i + 1] & 0x3Fu)];
        if (value == 0) {
            break;
        }
        out[o++] = static_cast<char>(value);
        i += 2;
    }
    const bool took = i != start;
    c.i = i;
    c.o = o;
    return took;
}

// Whole blocks of the text the vector path takes, where there is one.
void take_vector_run(cursor& c, const unicode_page& page) {
    if (c.in_count - c.i > UTF8_BLOCK && utf8_vector_usable()) {
        const char* in = reinterpret_cast<const char*>(c.in) + c.i;
        const conversion_result r = utf8_to_page_vector(in, c.in_count - c.i, c.out + c.o, c.room - c.o, page);
        c.i += r.consumed;
        c.o += r.produced;
    }
}

// Where four bytes fit, each byte's form is stored whole: its three bytes
// and the count in the fourth, which the next form overwrites.
void store_whole_forms(cursor& c, const unicode_page& page) {
    if constexpr (std::endian::native == std::endian::little) {
        const unsigned char* in = c.in;
        char* out = c.out;
        const std::uint32_t* forms = page.utf8.data();
        int i = c.i;
        int o = c.o;
        // Two bytes' forms joined into one eight-byte store; k pairs write
        // at most 6k + 2 bytes, within room for k below.
        for (int k = std::min((c.in_count - i) / 2, (c.room - o - 2) / 6); k > 0;
             k = std::min((c.in_count - i) / 2, (c.room - o - 2) / 6)) {
            const int end = i + 2 * k;
            while (i < end) {
                const std::uint32_t first = forms[in[i]];
                const std::uint32_t second = forms[in[i + 1]];
                const std::uint32_t first_length = first >> 24;
                const std::uint64_t both = (first & 0xFFFFFFu) | std::uint64_t{second & 0xFFFFFFu} << (8 * first_length);
                std::memcpy(out + o, &both, sizeof both);
                o += static_cast<int>(first_length + (second >> 24));
                i += 2;
            }
        }
        c.i = i;
        c.o = o;
    }
}

}  // namespace

conversion_result utf8_to_page(utf8_state& u, const char* in, int in_count, char* out, int out_room,
                               const unicode_page& page, lacking_mode mode) {
    cursor c{reinterpret_cast<const unsigned char*>(in), in_count, 0, out, out_room, 0};
    while (c.i < c.in_count) {
        if (u.needed == 0) {
            take_vector_run(c, page);
            // What stopped the vector path is taken a few bytes at a time,
            // and what stops that by the decoder.
            if (take_fast_run(c, page, UTF8_BLOCK) || c.i == c.in_count) {
                continue;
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
    if (utf8_vector_usable()) {
        const conversion_result r = page_to_utf8_vector(in, in_count, out, out_room, page);
        c.i = r.consumed;
        c.o = r.produced;
    }
    store_whole_forms(c, page);
    while (c.i < c.in_count) {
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
