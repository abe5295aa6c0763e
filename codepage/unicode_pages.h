// Each single-byte page's full Unicode mapping in both directions, as the
// conversions to and from UTF-8 use it.
#pragma once

#include <array>
#include <cstdint>

#include "codepage/codepage.h"
#include "codepage/unicode_maps.h"

// Rows of 256 characters (U+xx00..U+xxFF) a page's characters may fall in;
// CP 866 and every page here use at most six.
constexpr int UNICODE_PAGE_ROWS = 8;
constexpr std::uint8_t NO_ROW = 0xFF;

struct unicode_page {
    // byte -> character; NO_CHARACTER where the page leaves it undefined.
    unicode_map characters{};
    // byte -> its UTF-8 form: up to three bytes, first in the low byte,
    // their count in the high byte (every page here lies in the BMP).
    std::array<std::uint32_t, 256> utf8{};
    // The page's byte for U+0080..U+07FF (every two-byte UTF-8 sequence)
    // in one look-up; 0 where it lacks the character, and below U+0080.
    std::array<std::uint8_t, 0x800> low_bytes{};
    // character >> 8 (below U+10000) -> index into rows, or NO_ROW.
    std::array<std::uint8_t, 256> row_of{};
    // The page's byte for each character of a row; 0 where it lacks it
    // (byte 0 is U+0000 and never looked up here).
    std::array<std::array<std::uint8_t, 256>, UNICODE_PAGE_ROWS> rows{};
    // For the vector paths (utf8_vector.h): index bytes stand for ASCII
    // (0..127) and for the characters index_character gives (128..255).
    byte_table from_index{};                       // index -> the page's byte; 0 where it lacks it
    std::array<std::uint8_t, 16> index_present{};  // bit k: the page has index 0x80 + k
    byte_table to_index{};                         // the page's byte -> index; VECTOR_NO_INDEX for the rest
};

// Index bytes 0x80..0xDF stand for U+0400..U+045F (every Cyrillic
// letter), 0xE0..0xFF for U+00A0..U+00BF (no-break space, quotes, signs):
// all of them two bytes long in UTF-8, with leads D0, D1 and C2.
constexpr char32_t index_character(int index) {
    return index < 0xE0 ? 0x0400 + static_cast<char32_t>(index - 0x80) : 0x00A0 + static_cast<char32_t>(index - 0xE0);
}
// What to_index gives a byte whose character has no index, so the
// character it stands for itself, U+00BF, goes the slow way there.
constexpr std::uint8_t VECTOR_NO_INDEX = 0xFF;

// Built by build_unicode_pages, then only read.
extern std::array<unicode_page, CODEPAGE_COUNT> unicode_pages;

// The mapping of one page: the generated iconv map, or for the user's
// page its code page file through CP 866's map (bytes below 32 are the
// control characters of every page; a file position holding 0 is undefined).
unicode_map page_characters(int codepage, const codepage_file& user_file);
// Fills page from a mapping; false when its characters need more than
// UNICODE_PAGE_ROWS rows (those beyond are then missing from the reverse).
bool make_unicode_page(const unicode_map& characters, unicode_page& page);
// All five pages, the user's from data; false as make_unicode_page.
bool build_unicode_pages(const std::array<codepage_file, CODEPAGE_FILE_COUNT>& data);
// The page's byte for a character, or -1 when it lacks it.
int byte_for_character(const unicode_page& page, char32_t character);
