#include "stream/response/body_conversion.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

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
    // The tables of the next body may lie where freed ones lay.
    for (std::unique_ptr<byte_expansion>& e : v.expansions) {
        if (e) e->table = nullptr;
    }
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

// Translates bytes into out up to one the client's page lacks; returns
// how many. Runs between two lacking characters are short in text rich in
// them, where one pass beats a copy and a vector translation per run.
int translate_until_lacking(const byte_table& table, const unsigned char* in, int count, unsigned char* out) {
    const std::uint8_t* const t = table.data();
    int i = 0;
    for (; i < count; ++i) {
        const unsigned char byte = in[i];
        const unsigned char translated = t[byte];
        // A high byte that became ASCII is lacking.
        if ((byte & ~translated & 0x80) != 0) break;
        out[i] = translated;
    }
    return i;
}

// The expansion of the mode, made on first use; null when memory is short.
const byte_expansion* expansion_for(body_conversion& v, const byte_table& table, lacking_mode mode) {
    if (mode < 0 || mode >= LACKING_MODE_COUNT) return nullptr;
    std::unique_ptr<byte_expansion>& e = v.expansions[mode];
    if (!e) e.reset(new (std::nothrow) byte_expansion);
    if (!e) return nullptr;
    if (expansion_made_for(*e, v.source, table)) return e.get();
    return make_byte_expansion(*e, v.source, table, mode) ? e.get() : nullptr;
}

// One byte where it stands, its text checked against the room; false when
// it does not fit.
bool write_one_byte(body_conversion& v, const byte_table& table, unsigned char byte, char* out, int room,
                    conversion_result& total) {
    const lacking_mode mode = lacking_at(v.syntax, v.lacking);
    const byte_expansion* e = is_lacking(table, byte) ? expansion_for(v, table, mode) : nullptr;
    char text[LACKING_TEXT_MAX];
    std::string_view written(reinterpret_cast<const char*>(&table[byte]), 1);
    if (e != nullptr) {
        written = expansion_of(*e, byte);
    } else if (is_lacking(table, byte)) {
        const char32_t character = unicode_pages[v.source].characters[byte];
        written = std::string_view(text, static_cast<std::size_t>(lacking_text(character, mode, text)));
    }
    if (static_cast<int>(written.size()) > room) return false;
    std::memcpy(out, written.data(), written.size());
    total.produced += static_cast<int>(written.size());
    const char c = static_cast<char>(byte);
    follow_syntax(v.syntax, &c, 1);
    ++total.consumed;
    return true;
}

// Bytes translated at most before the place is asked again.
constexpr int FOLLOWED_STRETCH = 8;

// Single-byte text of a page with syntax of its own: bytes the client's
// page has go through the table and move the place; a character it lacks
// is written by what its place allows, as from UTF-8. Where at most one
// byte can move the place, the text up to it is expanded without being
// followed.
conversion_result bytes_by_place(body_conversion& v, const byte_table& table, const char* in, int in_count, char* out,
                                 int out_room) {
    conversion_result total;
    while (total.consumed < in_count && total.produced < out_room) {
        const int stop = syntax_stop_byte(v.syntax);
        const byte_expansion* e =
            stop == SYNTAX_ANY_BYTE ? nullptr : expansion_for(v, table, lacking_at(v.syntax, v.lacking));
        if (e != nullptr) {
            const int rest = in_count - total.consumed;
            const auto* const from = reinterpret_cast<const unsigned char*>(in + total.consumed);
            const conversion_result r =
                expand_bytes(*e, from, rest, out + total.produced, out_room - total.produced, stop);
            total.consumed += r.consumed;
            total.produced += r.produced;
            // Short of the stop byte the room got short: byte by byte.
            if (r.consumed == rest || from[r.consumed] != stop) {
                if (r.consumed == 0 && !write_one_byte(v, table, from[0], out + total.produced,
                                                       out_room - total.produced, total)) {
                    break;
                }
                continue;
            }
            // The stop byte (ASCII, never lacking) starts the followed text.
        }
        const auto* const from = reinterpret_cast<const unsigned char*>(in + total.consumed);
        auto* const to = reinterpret_cast<unsigned char*>(out + total.produced);
        // A tag that leaves the place as it was, at once: ASCII, so every
        // byte goes through the table.
        const int tag = follow_plain_tag(v.syntax, in + total.consumed,
                                         std::min(in_count - total.consumed, out_room - total.produced));
        if (tag > 0) {
            for (int k = 0; k < tag; ++k) to[k] = table[from[k]];
            total.consumed += tag;
            total.produced += tag;
            continue;
        }
        // A few bytes at a time: where the place settles after a few of
        // them, the rest goes back to the expansion, not through the table.
        const int left = std::min({in_count - total.consumed, out_room - total.produced, FOLLOWED_STRETCH});
        if (left <= 0) break;
        // Up to the next lacking byte, or to where the place settles.
        const int run = translate_until_lacking(table, from, left, to);
        const int followed = run > 0 ? follow_syntax_until_settled(v.syntax, in + total.consumed, run) : 0;
        total.consumed += followed;
        total.produced += followed;
        if (followed < run || run == left) continue;
        // A lacking byte.
        if (!write_one_byte(v, table, from[run], out + total.produced, out_room - total.produced, total)) break;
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
