// The ICAO Doc 9303 table in its general column (no language's
// exceptions: a page does not say whether its text is Ukrainian or
// Russian, so И is "i" and Г is "g" everywhere).
#include "codepage/translit.h"

#include <cstring>

#include "codepage/utf8_decoder.h"

namespace {

// U+0400..U+045F in order: capitals Ѐ..Џ, А..Я, small а..я, ѐ..џ.
// Letters of no page here (Ѐ, Ѝ) follow their base letter.
constexpr const char* capitals_0400[16] = {"E", "E", "D", "G", "Ie", "Dz", "I", "I",
                                           "J", "Lj", "Nj", "C", "K", "I", "U", "Dz"};
constexpr const char* capitals_0410[32] = {"A", "B", "V", "G", "D", "E", "Zh", "Z", "I", "I", "K",
                                           "L", "M", "N", "O", "P", "R", "S", "T", "U", "F", "Kh",
                                           "Ts", "Ch", "Sh", "Shch", "Ie", "Y", "", "E", "Iu", "Ia"};
constexpr const char* small_0430[32] = {"a", "b", "v", "g", "d", "e", "zh", "z", "i", "i", "k",
                                        "l", "m", "n", "o", "p", "r", "s", "t", "u", "f", "kh",
                                        "ts", "ch", "sh", "shch", "ie", "y", "", "e", "iu", "ia"};
constexpr const char* small_0450[16] = {"e", "e", "d", "g", "ie", "dz", "i", "i",
                                        "j", "lj", "nj", "c", "k", "i", "u", "dz"};

struct cursor {
    const unsigned char* in;
    int i;  // next input byte
    char* out;
    int room;
    int o;  // next output byte
};

bool put_text(cursor& c, const char* text, int length) {
    if (c.room - c.o < length) return false;
    std::memcpy(c.out + c.o, text, static_cast<std::size_t>(length));
    c.o += length;
    return true;
}

bool put_character(cursor& c, char32_t character, lacking_mode mode) {
    if (character < 0x80) {
        const char byte = static_cast<char>(character);
        return put_text(c, &byte, 1);
    }
    // A byte order mark or zero-width no-break space shows nothing.
    if (character == 0xFEFF) return true;
    if (const char* text = translit_text(character)) {
        return put_text(c, text, static_cast<int>(std::strlen(text)));
    }
    char text[LACKING_TEXT_MAX];
    return put_text(c, text, lacking_text(character, mode, text));
}

// One input byte through the decoder; false, with nothing taken and the
// carry unchanged, when the output does not fit.
bool step(utf8_state& u, cursor& c, lacking_mode mode) {
    const utf8_step_result r = utf8_step(
        u, c.in[c.i], [&](char32_t character) { return put_character(c, character, mode); },
        [&] { return put_text(c, &REPLACEMENT_BYTE, 1); });
    if (r == UTF8_OUTPUT_FULL) return false;
    c.i += r;
    return true;
}

}  // namespace

const char* translit_text(char32_t character) {
    if (character >= 0x0400 && character < 0x0410) return capitals_0400[character - 0x0400];
    if (character >= 0x0410 && character < 0x0430) return capitals_0410[character - 0x0410];
    if (character >= 0x0430 && character < 0x0450) return small_0430[character - 0x0430];
    if (character >= 0x0450 && character < 0x0460) return small_0450[character - 0x0450];
    if (character == 0x0490) return "G";
    if (character == 0x0491) return "g";
    return nullptr;
}

conversion_result page_to_translit(const char* in, int in_count, char* out, int out_room, const unicode_page& page,
                                   lacking_mode mode) {
    cursor c{reinterpret_cast<const unsigned char*>(in), 0, out, out_room, 0};
    while (c.i < in_count) {
        const char32_t character = page.characters[c.in[c.i]];
        const bool fits = character == NO_CHARACTER ? put_text(c, &REPLACEMENT_BYTE, 1)
                                                    : put_character(c, character, mode);
        if (!fits) break;
        ++c.i;
    }
    return {c.i, c.o};
}

conversion_result utf8_to_translit(utf8_state& u, const char* in, int in_count, char* out, int out_room,
                                   lacking_mode mode) {
    cursor c{reinterpret_cast<const unsigned char*>(in), 0, out, out_room, 0};
    while (c.i < in_count && step(u, c, mode)) {
    }
    return {c.i, c.o};
}
