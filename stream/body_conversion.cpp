#include "stream/body_conversion.h"

#include <algorithm>

#include "codepage/codepage.h"
#include "stream/body_conversion_links.h"

body_conversion::~body_conversion() { close_decoder(decoder); }

conversion_kind conversion_between(int source, int client) {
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

// Copies what fits through a byte table (or as it is without one).
conversion_result copy_through_table(const std::uint8_t* table, const char* in, int in_count, char* out,
                                     int out_room) {
    const int count = std::min(in_count, out_room);
    if (table == nullptr) {
        std::copy(in, in + count, out);
    } else {
        for (int i = 0; i < count; ++i) out[i] = static_cast<char>(table[static_cast<std::uint8_t>(in[i])]);
    }
    return {count, count};
}

}  // namespace

conversion_result convert_text(body_conversion& v, const std::uint8_t* table, const char* in, int in_count,
                               char* out, int out_room) {
    switch (v.kind) {
    case CONVERT_FROM_UTF8:
        return utf8_to_page(v.utf8, in, in_count, out, out_room, unicode_pages[v.client], v.lacking);
    case CONVERT_TO_UTF8:
        return page_to_utf8(in, in_count, out, out_room, unicode_pages[v.source]);
    case CONVERT_BYTES:
        return copy_through_table(table, in, in_count, out, out_room);
    default:
        return copy_through_table(nullptr, in, in_count, out, out_room);
    }
}
