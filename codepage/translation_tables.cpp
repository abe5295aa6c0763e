// The translation tables built from the code page files, and their use on
// a block of bytes.
#include "codepage/byte_translation.h"
#include "codepage/codepage.h"
#include "codepage/stand_ins.h"
#include "codepage/unicode_maps.h"

namespace {

constexpr int FIRST_TRANSLATED = 32;  // control characters pass as they are

bool is_codepage_index(int codepage) {
    return codepage >= 0 && codepage < CODEPAGE_COUNT;
}

std::uint8_t file_byte(const codepage_file& data, int b) {
    return data[b - FIRST_TRANSLATED];
}

// A CP 866 value into a page. Passing a character the page lacks on as its
// CP 866 byte would show another letter there (CP 866's No sign is E in
// KOI-8), so it becomes a look-alike instead; ASCII is in every page.
std::uint8_t into_page(std::uint8_t value, const codepage_file& data) {
    const int code = find_cp866(value, data);
    if (code >= 0 || value < 0x80) {
        return code >= 0 ? static_cast<std::uint8_t>(code) : value;
    }
    return stand_in_byte(iconv_unicode_maps[CODEPAGE_866][value]);
}

// The tables of one server code page f for client code page t.
void fill_pair(byte_table& response, byte_table& request, int f, int t,
               const std::array<codepage_file, CODEPAGE_FILE_COUNT>& data) {
    for (int b = 0; b < 256; ++b) {
        std::uint8_t to_client = static_cast<std::uint8_t>(b);
        std::uint8_t to_server = static_cast<std::uint8_t>(b);
        if (b >= FIRST_TRANSLATED && f != t) {
            if (f == CODEPAGE_866) {
                to_client = into_page(static_cast<std::uint8_t>(b), data[t]);
                to_server = file_byte(data[t], b);
            } else if (t == CODEPAGE_866) {
                to_client = file_byte(data[f], b);
                to_server = into_page(static_cast<std::uint8_t>(b), data[f]);
            } else {
                to_client = into_page(file_byte(data[f], b), data[t]);
                to_server = into_page(file_byte(data[t], b), data[f]);
            }
        }
        response[b] = to_client;
        request[b] = to_server;
    }
}

}  // namespace

const byte_table* translation_table(int direction, int codepage, const translation_tables& tables) {
    if (!is_codepage_index(codepage)) {
        return nullptr;
    }
    if (direction == 1) {
        return &tables.response_tables[codepage];
    }
    if (direction == 2) {
        return &tables.request_tables[codepage];
    }
    return nullptr;
}

translation_tables make_tables(int to_codepage, const std::array<codepage_file, CODEPAGE_FILE_COUNT>& data) {
    translation_tables tables;
    if (to_codepage == CODEPAGE_UTF8) {
        // A UTF-8 client's text is converted with the Unicode pages, not
        // byte for byte: these tables must leave every byte as it is.
        for (int f = 0; f < CODEPAGE_COUNT; ++f) {
            fill_pair(tables.response_tables[f], tables.request_tables[f], f, f, data);
        }
        return tables;
    }
    // An unknown client code page is taken as CP 866, as unknown
    // configuration numbers are.
    int t = is_codepage_index(to_codepage) ? to_codepage : CODEPAGE_866;
    for (int f = 0; f < CODEPAGE_COUNT; ++f) {
        fill_pair(tables.response_tables[f], tables.request_tables[f], f, t, data);
    }
    return tables;
}

void translate_block(char* start, int count, int direction, int codepage, const translation_tables& tables) {
    const byte_table* table = translation_table(direction, codepage, tables);
    if (table == nullptr || start == nullptr || count <= 0) {
        return;
    }
    translate_bytes(reinterpret_cast<unsigned char*>(start), static_cast<std::size_t>(count), *table);
}

void translate_block(char* start, int count, int direction, int codepage, const translation_tables* tables) {
    if (tables != nullptr) {
        translate_block(start, count, direction, codepage, *tables);
    }
}
