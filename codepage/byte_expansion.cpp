#include "codepage/byte_expansion.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codepage/unicode_pages.h"

bool make_byte_expansion(byte_expansion& e, int source, const byte_table& table, lacking_mode mode) {
    e.table = nullptr;
    for (int byte = 0; byte < 256; ++byte) {
        const std::uint8_t translated = table[static_cast<std::size_t>(byte)];
        char entry[EXPANSION_ENTRY] = {};
        int length = 1;
        // A high byte the table can only make ASCII is a character the
        // client's page lacks.
        if (byte < 0x80 || translated >= 0x80) {
            entry[0] = static_cast<char>(translated);
        } else {
            char text[LACKING_TEXT_MAX];
            length = lacking_text(unicode_pages[source].characters[byte], mode, text);
            if (length > EXPANSION_MAX) return false;
            std::memcpy(entry, text, static_cast<std::size_t>(length));
        }
        entry[EXPANSION_MAX] = static_cast<char>(length);
        std::memcpy(&e.entries[byte], entry, EXPANSION_ENTRY);
    }
    for (int k = 0; k < EXPANSION_UPPER_ROWS; ++k) {
        const std::uint8_t* row = table.data() + 0x80 + k * EXPANSION_ROW_BYTES;
        for (int i = 0; i < EXPANSION_ROW_BYTES; ++i) {
            const bool last = k == EXPANSION_UPPER_ROWS - 1;
            e.upper_rows[k][i] = static_cast<std::uint8_t>(row[i] ^ (last ? 0 : row[i + EXPANSION_ROW_BYTES]));
        }
    }
    e.lower_kept = true;
    for (int byte = 0; byte < 0x80; ++byte) {
        e.lower_kept = e.lower_kept && table[static_cast<std::size_t>(byte)] == byte;
    }
    e.table = &table;
    e.source = source;
    return true;
}

namespace {

// Writes an entry at to; returns its text's length.
int put_entry(const byte_expansion& e, unsigned char byte, char* to) {
    const std::uint64_t entry = e.entries[byte];
    std::memcpy(to, &entry, EXPANSION_ENTRY);
    // The length is the entry's last byte in memory.
    if constexpr (std::endian::native == std::endian::little) return static_cast<int>(entry >> 56);
    return static_cast<int>(entry & 0xFF);
}

}  // namespace

conversion_result expand_bytes(const byte_expansion& e, const unsigned char* in, int count, char* out, int room,
                               int stop) {
    // Chosen on first use; after that the cost per call is one load.
    static const expansion_writer vector = vector_expansion_writer();
    if (vector == nullptr || !e.lower_kept) return expand_bytes_portable(e, in, count, out, room, stop);
    return vector(e, in, count, out, room, stop);
}

conversion_result expand_bytes_portable(const byte_expansion& e, const unsigned char* in, int count, char* out,
                                        int room, int stop) {
    // Bytes whose entries fit whatever they are.
    const int sure = std::min(count, room / EXPANSION_ENTRY);
    char* to = out;
    int i = 0;
    // Four at a time while none of them is the stop byte.
    for (; i + 4 <= sure; i += 4) {
        const unsigned char b0 = in[i], b1 = in[i + 1], b2 = in[i + 2], b3 = in[i + 3];
        if ((b0 == stop) | (b1 == stop) | (b2 == stop) | (b3 == stop)) break;
        to += put_entry(e, b0, to);
        to += put_entry(e, b1, to);
        to += put_entry(e, b2, to);
        to += put_entry(e, b3, to);
    }
    for (; i < sure; ++i) {
        const unsigned char byte = in[i];
        if (byte == stop) break;
        to += put_entry(e, byte, to);
    }
    return {i, static_cast<int>(to - out)};
}
