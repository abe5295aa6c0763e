// The single-byte pages' Unicode mappings, forward and reverse.
#include "codepage/unicode_pages.h"

#include "codepage/stand_ins.h"

std::array<unicode_page, CODEPAGE_COUNT> unicode_pages{};

namespace {

constexpr int FIRST_TRANSLATED = 32;  // control characters are the same everywhere

std::uint32_t utf8_form(char32_t character) {
    if (character < 0x80) {
        return 1u << 24 | character;
    }
    if (character < 0x800) {
        return 2u << 24 | (0x80 | (character & 0x3F)) << 8 | (0xC0 | character >> 6);
    }
    return 3u << 24 | (0x80 | (character & 0x3F)) << 16 | (0x80 | ((character >> 6) & 0x3F)) << 8 |
           (0xE0 | character >> 12);
}

// The row index for a character's row, taking a new one when needed; false
// when all are taken.
bool row_for(unicode_page& page, char32_t character, int& used, std::uint8_t& row) {
    const std::uint32_t number = character >> 8;
    if (page.row_of[number] == NO_ROW) {
        if (used == UNICODE_PAGE_ROWS) {
            return false;
        }
        page.row_of[number] = static_cast<std::uint8_t>(used++);
    }
    row = page.row_of[number];
    return true;
}

// The vector paths' tables, from the finished mapping and reverse.
void make_index_tables(unicode_page& page) {
    page.index_present.fill(0);
    for (int b = 0; b < 256; ++b) {
        page.to_index[b] = b < 0x80 && page.characters[b] == static_cast<char32_t>(b) ? static_cast<std::uint8_t>(b)
                                                                                       : VECTOR_NO_INDEX;
    }
    for (int k = 0; k < 0x80; ++k) {
        page.from_index[k] = static_cast<std::uint8_t>(k);
        const int b = byte_for_character(page, index_character(0x80 + k));
        page.from_index[0x80 + k] = static_cast<std::uint8_t>(b < 0 ? 0 : b);
        if (b < 0) continue;
        page.index_present[k >> 3] |= static_cast<std::uint8_t>(1u << (k & 7));
        // U+00BF's index is VECTOR_NO_INDEX itself, so it goes the slow way.
        page.to_index[b] = static_cast<std::uint8_t>(0x80 + k);
    }
}

}  // namespace

unicode_map page_characters(int codepage, const codepage_file& user_file) {
    if (codepage != CODEPAGE_USER) {
        return iconv_unicode_maps[codepage];
    }
    unicode_map characters{};
    const unicode_map& cp866 = iconv_unicode_maps[CODEPAGE_866];
    for (int b = 0; b < 256; ++b) {
        const std::uint8_t value = b < FIRST_TRANSLATED ? static_cast<std::uint8_t>(b) : user_file[b - FIRST_TRANSLATED];
        characters[b] = b >= FIRST_TRANSLATED && value == 0 ? NO_CHARACTER : cp866[value];
    }
    return characters;
}

// Field by field: the record is too large for a temporary on a relay
// thread's stack.
bool make_unicode_page(const unicode_map& characters, unicode_page& page) {
    page.characters = characters;
    page.utf8.fill(0);
    page.low_bytes.fill(0);
    page.row_of.fill(NO_ROW);
    for (auto& row : page.rows) {
        row.fill(0);
    }
    int used = 0;
    bool all_fit = true;
    // Downwards, so that of two bytes for one character the lower wins.
    for (int b = 255; b >= 0; --b) {
        const char32_t character = characters[b];
        const bool defined = character < 0x10000;
        page.utf8[b] = utf8_form(defined ? character : static_cast<char32_t>(REPLACEMENT_BYTE));
        std::uint8_t row = 0;
        if (!defined || character == 0) {
            continue;
        }
        if (!row_for(page, character, used, row)) {
            all_fit = false;
            continue;
        }
        page.rows[row][character & 0xFF] = static_cast<std::uint8_t>(b);
        // Not ASCII: an overlong two-byte form must find nothing here.
        if (character >= 0x80 && character < page.low_bytes.size()) {
            page.low_bytes[character] = static_cast<std::uint8_t>(b);
        }
    }
    make_index_tables(page);
    return all_fit;
}

bool build_unicode_pages(const std::array<codepage_file, CODEPAGE_FILE_COUNT>& data) {
    bool all_fit = true;
    for (int codepage = 0; codepage < CODEPAGE_COUNT; ++codepage) {
        all_fit = make_unicode_page(page_characters(codepage, data[CODEPAGE_USER]), unicode_pages[codepage]) && all_fit;
    }
    return all_fit;
}

int byte_for_character(const unicode_page& page, char32_t character) {
    if (character == 0) {
        return 0;
    }
    if (character >= 0x10000 || page.row_of[character >> 8] == NO_ROW) {
        return -1;
    }
    const std::uint8_t b = page.rows[page.row_of[character >> 8]][character & 0xFF];
    return b == 0 ? -1 : b;
}
