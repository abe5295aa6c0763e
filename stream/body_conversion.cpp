/*
 * Picks how text gets from one code page to another and converts it piece by piece.
 * conversion_between names the kind for a pair of pages, and convert_text branches on the kind
 * held in the body_conversion. That kind must agree with the source and client beside it, since
 * they index unicode_pages.
 */
#include "stream/body_conversion.h"

#include <algorithm>

#include "codepage/byte_translation.h"
#include "codepage/codepage.h"
#include "codepage/translit.h"
#include "stream/body_conversion_links.h"

body_conversion::~body_conversion() { close_decoder(decoder); }

conversion_kind conversion_between(int source, int client) {
    // Tested first, so UTF-8 to translit gives CONVERT_TO_TRANSLIT and not CONVERT_FROM_UTF8.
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
    // One byte in makes one byte out, so both counts are equal: 10 bytes with room for 4 give {4,
    // 4}, and the last 6 stay unread.
    const int count = std::min(in_count, out_room);
    std::copy(in, in + count, out);
    if (table != nullptr) translate_bytes(reinterpret_cast<unsigned char*>(out), static_cast<std::size_t>(count), *table);
    return {count, count};
}

}  // namespace

conversion_result convert_text(body_conversion& v, const byte_table* table, const char* in, int in_count,
                               char* out, int out_room) {
    switch (v.kind) {
    case CONVERT_FROM_UTF8:
        return utf8_to_page(v.utf8, in, in_count, out, out_room, unicode_pages[v.client], v.lacking);
    case CONVERT_TO_UTF8:
        return page_to_utf8(in, in_count, out, out_room, unicode_pages[v.source]);
    case CONVERT_BYTES:
        return copy_through_table(table, in, in_count, out, out_room);
    case CONVERT_TO_TRANSLIT:
        // This kind is chosen whatever the source, so UTF-8 input is told apart here.
        if (v.source == CODEPAGE_UTF8) return utf8_to_translit(v.utf8, in, in_count, out, out_room, v.lacking);
        return page_to_translit(in, in_count, out, out_room, unicode_pages[v.source], v.lacking);
    default:
        return copy_through_table(nullptr, in, in_count, out, out_room);
    }
}
