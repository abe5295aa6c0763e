#include "stream/response/body_conversion.h"

#include <algorithm>

#include "codepage/byte_translation.h"
#include "codepage/codepage.h"
#include "codepage/translit.h"
#include "stream/response/body_conversion_links.h"

body_conversion::~body_conversion() { close_decoder(decoder); }

conversion_kind conversion_between(int source, int client) {
    if (client == CODEPAGE_TRANSLIT) return CONVERT_TO_TRANSLIT;
    if (source == client) return CONVERT_NONE;
    if (source == CODEPAGE_UTF8) return CONVERT_FROM_UTF8;
    if (client == CODEPAGE_UTF8) return CONVERT_TO_UTF8;
    return CONVERT_BYTES;
}

void restart_conversion(body_conversion& v) {
    close_decoder(v.decoder);
    static_cast<conversion_progress&>(v) = conversion_progress{};
}

namespace {

// Copies what fits, then translates the copy in place through the byte
// table (if any) with the same fast method as the in-place path.
conversion_result copy_through_table(const byte_table* table, const char* in, int in_count, char* out,
                                     int out_room) {
    const int count = std::min(in_count, out_room);
    std::copy(in, in + count, out);
    if (table != nullptr) translate_bytes(reinterpret_cast<unsigned char*>(out), static_cast<std::size_t>(count), *table);
    return {count, count};
}

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// UTF-8 text of a page with syntax of its own: runs of ASCII move the
// place, and each run of other bytes is converted by what its place
// allows.
conversion_result utf8_by_place(body_conversion& v, const char* in, int in_count, char* out, int out_room) {
    const unicode_page& page = unicode_pages[v.client];
    conversion_result total;
    while (total.consumed < in_count) {
        const char* const start = in + total.consumed;
        const int left = in_count - total.consumed;
        const bool ascii = is_ascii(start[0]);
        int run = 1;
        while (run < left && is_ascii(start[run]) == ascii) ++run;
        const lacking_mode mode = lacking_at(v.syntax, v.lacking);
        const conversion_result r =
            utf8_to_page(v.utf8, start, run, out + total.produced, out_room - total.produced, page, mode);
        if (ascii) follow_syntax(v.syntax, start, r.consumed);
        total.consumed += r.consumed;
        total.produced += r.produced;
        if (r.consumed < run) break;
    }
    return total;
}

// A high byte the byte table can only give a stand-in for.
bool is_lacking(const byte_table& table, unsigned char byte) { return byte >= 0x80 && table[byte] < 0x80; }

// Single-byte text of a page with syntax of its own: runs of bytes the
// client's page has go through the table and move the place; a character
// it lacks is written by what its place allows, as from UTF-8.
conversion_result bytes_by_place(body_conversion& v, const byte_table& table, const char* in, int in_count, char* out,
                                 int out_room) {
    const unicode_page& source = unicode_pages[v.source];
    conversion_result total;
    while (total.consumed < in_count) {
        const char* const start = in + total.consumed;
        const int left = std::min(in_count - total.consumed, out_room - total.produced);
        int run = 0;
        while (run < left && !is_lacking(table, static_cast<unsigned char>(start[run]))) ++run;
        if (run > 0) {
            const conversion_result r = copy_through_table(&table, start, run, out + total.produced, run);
            follow_syntax(v.syntax, start, run);
            total.consumed += r.consumed;
            total.produced += r.produced;
            continue;
        }
        if (left <= 0) break;
        char text[LACKING_TEXT_MAX];
        const char32_t character = source.characters[static_cast<unsigned char>(start[0])];
        const int length = lacking_text(character, lacking_at(v.syntax, v.lacking), text);
        if (length > out_room - total.produced) break;
        std::copy(text, text + length, out + total.produced);
        total.produced += length;
        follow_syntax(v.syntax, start, 1);
        ++total.consumed;
    }
    return total;
}

}  // namespace

conversion_result convert_text(body_conversion& v, const byte_table* table, const char* in, int in_count,
                               char* out, int out_room) {
    switch (v.kind) {
    case CONVERT_FROM_UTF8:
        if (v.by_place) return utf8_by_place(v, in, in_count, out, out_room);
        return utf8_to_page(v.utf8, in, in_count, out, out_room, unicode_pages[v.client], v.lacking);
    case CONVERT_TO_UTF8:
        return page_to_utf8(in, in_count, out, out_room, unicode_pages[v.source]);
    case CONVERT_BYTES:
        if (v.by_place && table != nullptr) return bytes_by_place(v, *table, in, in_count, out, out_room);
        return copy_through_table(table, in, in_count, out, out_room);
    case CONVERT_TO_TRANSLIT:
        if (v.source == CODEPAGE_UTF8) return utf8_to_translit(v.utf8, in, in_count, out, out_room, v.lacking);
        return page_to_translit(in, in_count, out, out_room, unicode_pages[v.source], v.lacking);
    default:
        return copy_through_table(nullptr, in, in_count, out, out_room);
    }
}
