// What every byte of a single-byte page becomes in the client's page at
// one lacking mode: its translation, or for a character the client's page
// lacks the text lacking_text gives it. Worked out once per body and mode,
// so text rich in such characters is written by look-ups and fixed-size
// copies, not by formatting each one.
#pragma once

#include <cstdint>
#include <string_view>

#include "codepage/stand_ins.h"
#include "codepage/translation_tables.h"
#include "codepage/utf8_conversion.h"

// Each byte's entry: its text in the first bytes, its length in the last,
// so one load and one store of an entry write a text (the bytes after it
// are written over by the next). Every character of a single-byte page
// here has at most four decimal digits, so "&#N;" fits.
constexpr int EXPANSION_ENTRY = 8;
constexpr int EXPANSION_MAX = EXPANSION_ENTRY - 1;

// The table's upper half as eight 16-byte rows, each XORed with the next
// (the last as it is), for the vector look-up of byte_translation_x86.cpp.
constexpr int EXPANSION_UPPER_ROWS = 8;
constexpr int EXPANSION_ROW_BYTES = 16;

struct byte_expansion {
    const byte_table* table = nullptr;  // the byte table it was made from; null: not made
    std::int32_t source = -1;           // the codepage_index of the server's page
    bool lower_kept = false;            // the table leaves bytes 0..127 as they are
    std::uint64_t entries[256] = {};
    alignas(EXPANSION_ROW_BYTES) std::uint8_t upper_rows[EXPANSION_UPPER_ROWS][EXPANSION_ROW_BYTES] = {};
};

// Fills e for the server's page, the byte table to the client's page and
// the mode; false when some text would not fit (then e stays unmade).
bool make_byte_expansion(byte_expansion& e, int source, const byte_table& table, lacking_mode mode);
// Whether e was made from these.
inline bool expansion_made_for(const byte_expansion& e, int source, const byte_table& table) {
    return e.table == &table && e.source == source;
}
// Writes the text of each byte of in, up to the stop byte (SYNTAX_NO_BYTE
// of text_syntax.h, 256: none), as long as every text surely fits in room;
// the caller goes on byte by byte where the room gets short. Every byte
// is one look-up and one fixed-size copy.
conversion_result expand_bytes(const byte_expansion& e, const unsigned char* in, int count, char* out, int room,
                               int stop);
// The same, one byte after another: what the vector version must equal.
conversion_result expand_bytes_portable(const byte_expansion& e, const unsigned char* in, int count, char* out,
                                        int room, int stop);
// The x86 vector version: runs of bytes that are written as one byte and
// are not the stop byte are translated and stored 32 at a time, and only
// the others are looked up one by one. Null where the processor or the
// build has no such version.
using expansion_writer = conversion_result (*)(const byte_expansion& e, const unsigned char* in, int count,
                                               char* out, int room, int stop);
expansion_writer vector_expansion_writer();

inline std::string_view expansion_of(const byte_expansion& e, unsigned char byte) {
    const char* const entry = reinterpret_cast<const char*>(&e.entries[byte]);
    return std::string_view(entry, static_cast<unsigned char>(entry[EXPANSION_MAX]));
}
