#include "codepage/byte_expansion.h"

#include "codepage/unicode_pages.h"

bool make_byte_expansion(byte_expansion& e, int source, const byte_table& table, lacking_mode mode) {
    e.table = nullptr;
    for (int byte = 0; byte < 256; ++byte) {
        const std::uint8_t translated = table[static_cast<std::size_t>(byte)];
        // A high byte the table can only make ASCII is a character the
        // client's page lacks.
        if (byte < 0x80 || translated >= 0x80) {
            e.text[byte][0] = static_cast<char>(translated);
            e.length[byte] = 1;
            continue;
        }
        char text[LACKING_TEXT_MAX];
        const int length = lacking_text(unicode_pages[source].characters[byte], mode, text);
        if (length > EXPANSION_MAX) return false;
        for (int i = 0; i < length; ++i) e.text[byte][i] = text[i];
        e.length[byte] = static_cast<std::uint8_t>(length);
    }
    e.table = &table;
    e.source = source;
    return true;
}
