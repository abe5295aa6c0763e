#include "stream/request/request_text.h"

#include <cstdint>
#include <cstring>

#include "codepage/codepage.h"
#include "codepage/escape.h"
#include "codepage/unicode_pages.h"
#include "stream/stream_buffer.h"

namespace {

constexpr int ENTITY_DIGITS_MAX = 7;  // U+10FFFF is 1114111

bool is_single_byte(int page) { return page >= 0 && page < CODEPAGE_COUNT; }

struct text_writer {
    char* out;
    int capacity;
    int length = 0;
    bool overflow = false;

    void put(char c) {
        if (length < capacity) {
            out[length++] = c;
        } else {
            overflow = true;
        }
    }
    void put_escape(std::uint8_t value) {
        put('%');
        put(hex_char(value >> 4));
        put(hex_char(value));
    }
    void put_unit(std::uint8_t value, bool escaped) {
        if (escaped) {
            put_escape(value);
        } else {
            put(static_cast<char>(value));
        }
    }
    void copy(const char* p, int count) {
        for (int i = 0; i < count; ++i) put(p[i]);
    }
};

bool starts_with_folded(const char* p, const char* end, const char* text) {
    const int n = static_cast<int>(std::strlen(text));
    if (end - p < n) return false;
    for (int i = 0; i < n; ++i) {
        char c = p[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != text[i]) return false;
    }
    return true;
}

// The byte an escape at p stands for, or -1 when p holds none.
int escape_at(const char* p, const char* end) {
    if (end - p < 3 || p[0] != '%' || !is_hex_digit(p[1]) || !is_hex_digit(p[2])) return -1;
    return hex_value(p[1]) * 16 + hex_value(p[2]);
}

int unit_at(const char* p, const char* end, bool escaped) {
    if (escaped) return escape_at(p, end);
    return p < end ? static_cast<std::uint8_t>(*p) : -1;
}

// One UTF-8 character from raw bytes or from escapes; false when the
// bytes at p do not begin a valid one.
bool read_utf8(const char* p, const char* end, bool escaped, char32_t* character, int* length) {
    const int step = escaped ? 3 : 1;
    const int lead = unit_at(p, end, escaped);
    int more = 0;
    if (lead >= 0xC2 && lead <= 0xDF) more = 1;
    if (lead >= 0xE0 && lead <= 0xEF) more = 2;
    if (lead >= 0xF0 && lead <= 0xF4) more = 3;
    if (more == 0) return false;
    char32_t value = static_cast<char32_t>(lead & (0x3F >> more));
    int lower = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    int upper = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    for (int i = 1; i <= more; ++i) {
        const int unit = unit_at(p + i * step, end, escaped);
        if (unit < lower || unit > upper) return false;
        value = (value << 6) | static_cast<char32_t>(unit & 0x3F);
        lower = 0x80;
        upper = 0xBF;
    }
    *character = value;
    *length = (more + 1) * step;
    return true;
}

int encode_utf8(char32_t c, std::uint8_t* out) {
    if (c < 0x80) {
        out[0] = static_cast<std::uint8_t>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
        out[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
        out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 4;
}

bool is_cyrillic(char32_t c) { return c >= 0x0400 && c <= 0x04FF; }

// Both pages have the character the client's byte stands for.
bool is_shared_byte(const request_pages& v, int unit) {
    const char32_t character = unicode_pages[v.client].characters[unit];
    return character != NO_CHARACTER && byte_for_character(unicode_pages[v.server], character) > 0;
}

// The length of the UTF-8 character of escapes at p that goes to the
// server as it came; 0 when there is none or the escape map takes it.
// Responses leave such characters alone but translate every other escape
// through the one-to-one map, and some of those come out looking like
// UTF-8 (CP 1251 "%E1%B8" is KOI-8 "%C2%A3", a pound sign). Between
// single-byte pages a character whose escapes all stand for letters or
// signs both pages have, and that is no Cyrillic letter, is taken for one
// of those and goes back through the inverse map; a Cyrillic letter, or
// one with a byte the map only pairs up, is a link's own UTF-8.
int kept_utf8_escapes(const request_pages& v, const char* p, const char* end) {
    char32_t character = 0;
    int length = 0;
    if (!v.keep_utf8_escapes || !read_utf8(p, end, true, &character, &length)) return 0;
    if (!is_single_byte(v.server) || is_cyrillic(character)) return length;
    for (int i = 0; i < length; i += 3) {
        if (!is_shared_byte(v, escape_at(p + i, end))) return length;
    }
    return 0;
}

// The character in the server's page; false when the page lacks it.
bool put_character(text_writer& w, char32_t character, int server, bool escaped) {
    if (server == CODEPAGE_UTF8) {
        std::uint8_t bytes[4];
        const int n = encode_utf8(character, bytes);
        for (int i = 0; i < n; ++i) w.put_unit(bytes[i], escaped);
        return true;
    }
    if (!is_single_byte(server)) return false;
    const int b = byte_for_character(unicode_pages[server], character);
    if (b <= 0) return false;
    w.put_unit(static_cast<std::uint8_t>(b), escaped);
    return true;
}

struct entity {
    char32_t character = 0;
    int length = 0;
    bool escaped = false;
};

// "&#N;" or "%26%23N%3B" at p, for a character above ASCII (one below it
// is what a user typed, never what a browser put in for a character).
bool read_entity(const char* p, const char* end, bool escapes_too, entity& en) {
    const char* q = nullptr;
    if (end - p >= 2 && p[0] == '&' && p[1] == '#') {
        q = p + 2;
        en.escaped = false;
    } else if (escapes_too && starts_with_folded(p, end, "%26%23")) {
        q = p + 6;
        en.escaped = true;
    } else {
        return false;
    }
    std::uint32_t value = 0;
    int digits = 0;
    while (q < end && *q >= '0' && *q <= '9' && digits <= ENTITY_DIGITS_MAX) {
        value = value * 10 + static_cast<std::uint32_t>(*q++ - '0');
        ++digits;
    }
    if (digits == 0 || digits > ENTITY_DIGITS_MAX) return false;
    if (en.escaped ? !starts_with_folded(q, end, "%3B") : (q >= end || *q != ';')) return false;
    q += en.escaped ? 3 : 1;
    if (value < 0x80 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    en.character = value;
    en.length = static_cast<int>(q - p);
    return true;
}

// A byte above ASCII (raw or escaped) in page from; returns the input
// bytes taken.
int convert_unit(text_writer& w, const request_pages& v, const char* p, const char* end, bool escaped, int from) {
    const int step = escaped ? 3 : 1;
    const int unit = unit_at(p, end, escaped);
    if (from == CODEPAGE_UTF8) {
        char32_t character = 0;
        int length = 0;
        if (!read_utf8(p, end, escaped, &character, &length)) {
            w.copy(p, step);
            return step;
        }
        if (v.server == CODEPAGE_UTF8 || !put_character(w, character, v.server, escaped)) w.copy(p, length);
        return length;
    }
    if (is_single_byte(v.server)) {
        const auto& tables = escaped ? v.tables->request_escapes : v.tables->request_tables;
        w.put_unit(tables[v.server][unit], escaped);
    } else {
        const char32_t character = unicode_pages[from].characters[unit];
        if (character == NO_CHARACTER || !put_character(w, character, v.server, escaped)) w.copy(p, step);
    }
    return step;
}

// Any pair with UTF-8 in it, and a request line with UTF-8 escapes.
void convert_by_character(text_writer& w, const request_pages& v, const char* p, const char* end) {
    while (p < end) {
        entity en;
        if (read_entity(p, end, v.translate_hex, en) && put_character(w, en.character, v.server, en.escaped)) {
            p += en.length;
            continue;
        }
        const int escape = v.translate_hex ? escape_at(p, end) : -1;
        const int kept = escape >= 0x80 ? kept_utf8_escapes(v, p, end) : 0;
        if (kept > 0) {
            w.copy(p, kept);
            p += kept;
        } else if (escape >= 0x80) {
            p += convert_unit(w, v, p, end, true, v.escapes);
        } else if (escape >= 0) {
            w.put_escape(static_cast<std::uint8_t>(escape));
            p += 3;
        } else if (static_cast<std::uint8_t>(*p) >= 0x80) {
            p += convert_unit(w, v, p, end, false, v.client);
        } else {
            w.put(*p++);
        }
    }
}

// A stretch between entities, through the byte tables as in place.
void translate_span(text_writer& w, const request_pages& v, const char* p, int count) {
    if (count <= 0) return;
    char* const start = w.out + w.length;
    w.copy(p, count);
    if (w.overflow) return;
    if (v.translate_hex) {
        escape_state e;
        e.block_start = start;
        e.block_length = count;
        translate_escapes(e, false, REQUEST_DIRECTION, v.server, *v.tables);
    }
    translate_block(start, count, REQUEST_DIRECTION, v.server, *v.tables);
}

void convert_by_tables(text_writer& w, const request_pages& v, const char* p, const char* end) {
    const char* span = p;
    while (p < end) {
        entity en;
        if ((*p == '&' || *p == '%') && read_entity(p, end, v.translate_hex, en)) {
            const int before = w.length;
            translate_span(w, v, span, static_cast<int>(p - span));
            if (put_character(w, en.character, v.server, en.escaped)) {
                p += en.length;
                span = p;
                continue;
            }
            w.length = before;  // lacking: the entity stays part of the stretch
        }
        const int kept = *p == '%' ? kept_utf8_escapes(v, p, end) : 0;
        if (kept > 0) {
            translate_span(w, v, span, static_cast<int>(p - span));
            w.copy(p, kept);
            p += kept;
            span = p;
            continue;
        }
        ++p;
    }
    translate_span(w, v, span, static_cast<int>(end - span));
}

}  // namespace

bool escapes_are_utf8(const char* text, int length) {
    const char* p = text;
    const char* const end = text + length;
    bool multi_byte = false;
    while (p < end) {
        const int escape = escape_at(p, end);
        if (escape < 0x80) {
            p += escape < 0 ? 1 : 3;
            continue;
        }
        char32_t character = 0;
        int taken = 0;
        if (!read_utf8(p, end, true, &character, &taken)) return false;
        multi_byte = true;
        p += taken;
    }
    return multi_byte;
}

int convert_request_text(const request_pages& pages, const char* text, int length, char* out, int capacity) {
    text_writer w{out, capacity};
    const bool tables = is_single_byte(pages.client) && is_single_byte(pages.escapes) && is_single_byte(pages.server);
    if (tables && pages.tables == nullptr) return -1;
    if (tables) {
        convert_by_tables(w, pages, text, text + length);
    } else {
        convert_by_character(w, pages, text, text + length);
    }
    return w.overflow ? -1 : w.length;
}
