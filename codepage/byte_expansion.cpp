#include "codepage/byte_expansion.h"

#include "codepage/unicode_pages.h"

#include <algorithm>
#include <cstring>

bool make_byte_expansion(byte_expansion& e, int source, const byte_table& table, lacking_mode mode) {
    e.table = nullptr;
    for (int byte = 0; byte < 256; ++byte) {
        const std::uint8_t translated = table[static_cast<std::size_t>(byte)];
        // A high byte the table can only make ASCII is a character the
        // client's page lacks.
        int length = 1;
        if (byte < 0x80 || translated >= 0x80) {
            e.text[byte][0] = static_cast<char>(translated);
        } else {
            char text[LACKING_TEXT_MAX];
            length = lacking_text(unicode_pages[source].characters[byte], mode, text);
            if (length > EXPANSION_MAX) return false;
            for (int i = 0; i < length; ++i) e.text[byte][i] = text[i];
        }
        e.length[byte] = static_cast<std::uint8_t>(length);
    }
    e.table = &table;
    e.source = source;
    return true;
}

conversion_result expand_bytes(const byte_expansion& e, const unsigned char* in, int count, char* out, int room,
                               int stop) {
    // Bytes whose padded texts fit whatever they are.
    const int sure = std::min(count, room / EXPANSION_MAX);
    char* to = out;
    int i = 0;
    // Four at a time while none of them is the stop byte.
    for (; i + 4 <= sure; i += 4) {
        const unsigned char b0 = in[i], b1 = in[i + 1], b2 = in[i + 2], b3 = in[i + 3];
        if ((b0 == stop) | (b1 == stop) | (b2 == stop) | (b3 == stop)) break;
        std::memcpy(to, e.text[b0], EXPANSION_MAX);
        to += e.length[b0];
        std::memcpy(to, e.text[b1], EXPANSION_MAX);
        to += e.length[b1];
        std::memcpy(to, e.text[b2], EXPANSION_MAX);
        to += e.length[b2];
        std::memcpy(to, e.text[b3], EXPANSION_MAX);
        to += e.length[b3];
    }
    for (; i < sure; ++i) {
        const unsigned char byte = in[i];
        if (byte == stop) break;
        std::memcpy(to, e.text[byte], EXPANSION_MAX);
        to += e.length[byte];
    }
    return {i, static_cast<int>(to - out)};
}
