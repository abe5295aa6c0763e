// The one table of ASCII look-alikes for characters a page lacks.
//
// '<', '>' and '&' never appear in a stand-in, so that converted text
// cannot grow HTML markup the original did not have.
#include "codepage/stand_ins.h"

#include <cstring>

namespace {

// A range of characters that share a stand-in; sorted, not overlapping.
struct stand_in {
    // Both bounds are inclusive; a row for one character has first equal to last.
    char32_t first;
    char32_t last;
    const char* text;
};

// Rows must stay in ascending order, because stand_in_text gives up at the first row that begins
// past the character. A row placed too late would never be found.
constexpr stand_in stand_ins[] = {
    {0x00A0, 0x00A0, " "},   {0x00A6, 0x00A6, "|"},    {0x00A9, 0x00A9, "(C)"}, {0x00AB, 0x00AB, "\""},
    {0x00AC, 0x00AD, "-"},   {0x00AE, 0x00AE, "(R)"},  {0x00B0, 0x00B0, "o"},   {0x00B1, 0x00B1, "+-"},
    {0x00B2, 0x00B2, "2"},   {0x00B5, 0x00B5, "u"},    {0x00B7, 0x00B7, "."},   {0x00BB, 0x00BB, "\""},
    {0x00F7, 0x00F7, "/"},   {0x0192, 0x0192, "f"},    {0x0404, 0x0404, "E"},   {0x0405, 0x0405, "S"},
    {0x0406, 0x0407, "I"},   {0x0408, 0x0408, "J"},    {0x040E, 0x040E, "U"},   {0x0454, 0x0454, "e"},
    {0x0455, 0x0455, "s"},   {0x0456, 0x0457, "i"},    {0x0458, 0x0458, "j"},   {0x045E, 0x045E, "u"},
    {0x0490, 0x0490, "G"},   {0x0491, 0x0491, "g"},    {0x2010, 0x2015, "-"},   {0x2018, 0x201B, "'"},
    {0x201C, 0x201F, "\""},  {0x2020, 0x2021, "+"},    {0x2022, 0x2022, "*"},   {0x2026, 0x2026, "..."},
    {0x2039, 0x203A, "'"},   {0x20AC, 0x20AC, "EUR"},  {0x2116, 0x2116, "N"},   {0x2122, 0x2122, "TM"},
    {0x2219, 0x2219, "."},   {0x221A, 0x221A, "V"},    {0x2248, 0x2248, "~"},   {0x2500, 0x2501, "-"},
    {0x2502, 0x2503, "|"},   {0x2504, 0x2505, "-"},    {0x2506, 0x2507, "|"},   {0x2508, 0x2509, "-"},
    {0x250A, 0x250B, "|"},   {0x250C, 0x254B, "+"},    {0x254C, 0x254D, "-"},   {0x254E, 0x254F, "|"},
    {0x2550, 0x2550, "-"},   {0x2551, 0x2551, "|"},    {0x2552, 0x2570, "+"},   {0x2571, 0x2571, "/"},
    {0x2572, 0x2572, "\\"},  {0x2573, 0x2573, "X"},    {0x2574, 0x2574, "-"},   {0x2575, 0x2575, "|"},
    {0x2576, 0x2576, "-"},   {0x2577, 0x2577, "|"},    {0x2578, 0x2578, "-"},   {0x2579, 0x2579, "|"},
    {0x257A, 0x257A, "-"},   {0x257B, 0x257B, "|"},    {0x257C, 0x257C, "-"},   {0x257D, 0x257D, "|"},
    {0x257E, 0x257E, "-"},   {0x257F, 0x257F, "|"},    {0x2580, 0x259F, "#"},   {0x25A0, 0x25A0, "*"},
};

}  // namespace

// 0x2013 passes the lower rows and falls within 0x2010 to 0x2015, giving "-". 0x0410 stops at the
// row for 0x0454 and gives null.
const char* stand_in_text(char32_t character) {
    for (const stand_in& s : stand_ins) {
        if (character < s.first) {
            return nullptr;
        }
        if (character <= s.last) {
            return s.text;
        }
    }
    return nullptr;
}

// A byte table has room for one byte per character, so just one-character texts qualify: 0x2116
// gives 'N', while 0x20AC, whose text is "EUR", gives REPLACEMENT_BYTE. Testing text[0] first
// keeps text[1] within the string.
std::uint8_t stand_in_byte(char32_t character) {
    const char* text = stand_in_text(character);
    return text != nullptr && text[0] != '\0' && text[1] == '\0' ? static_cast<std::uint8_t>(text[0])
                                                                 : static_cast<std::uint8_t>(REPLACEMENT_BYTE);
}

namespace {

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

// Digits come out lowest first and are then copied in reverse: 0x20AC is 8364, collected as 4, 6,
// 3, 8 and written as "&#8364;". The caller admits nothing above 0x10FFFF, which is 1114111, so
// seven digits are the most that digits must hold.
int decimal_reference(char32_t character, char* out) {
    char digits[8];
    int count = 0;
    std::uint32_t value = character;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    int length = 0;
    out[length++] = '&';
    out[length++] = '#';
    while (count > 0) {
        out[length++] = digits[--count];
    }
    out[length++] = ';';
    return length;
}

// Fills from the right, padding with zeros: 0x44F with count 4 gives "044F". Bits above count
// digits are dropped, so the caller picks a count that fits.
int hex_digits(std::uint32_t value, int count, char* out) {
    for (int i = count - 1; i >= 0; --i) {
        out[i] = HEX_DIGITS[value & 0xFu];
        value >>= 4;
    }
    return count;
}

int script_escape(char32_t character, char* out) {
    if (character <= 0xFFFF) {
        out[0] = '\\';
        out[1] = 'u';
        return 2 + hex_digits(character, 4, out + 2);
    }
    // Beyond four hex digits the character is written as a UTF-16 surrogate pair. For 0x1F600 the
    // offset is 0xF600, its upper part 0x3D gives D83D and its low ten bits 0x200 give DE00. Both
    // halves are below 0xFFFF, so the recursion goes one level deep.
    const std::uint32_t offset = character - 0x10000;
    const int high = script_escape(static_cast<char32_t>(0xD800 + (offset >> 10)), out);
    return high + script_escape(static_cast<char32_t>(0xDC00 + (offset & 0x3FFu)), out + high);
}

// The blank after the digits ends the escape and is taken with it, so a
// digit or blank that follows stays text.
int css_escape(char32_t character, char* out) {
    out[0] = '\\';
    // At least four digits, and more only as needed: 0x20AC takes 4 and 0x1F600 takes 5. With the
    // backslash and the blank the longest escape is 8 bytes.
    const int count = character > 0xFFFFF ? 6 : character > 0xFFFF ? 5 : 4;
    const int length = 1 + hex_digits(character, count, out + 1);
    out[length] = ' ';
    return length + 1;
}

// These characters can close a string, open markup or begin an escape in the surrounding text.
bool holds_syntax(const char* text) { return std::strpbrk(text, "\"'`<>&\\") != nullptr; }

}  // namespace

// Writes no terminating zero and returns the length, which is at least 1. The caller provides the
// room: the longest result is a script escape pair of 12 bytes.
int lacking_text(char32_t character, lacking_mode mode, char* out) {
    if (character <= 0x10FFFF) {
        if (mode == LACKING_ENTITY) return decimal_reference(character, out);
        if (mode == LACKING_SCRIPT_ESCAPE) return script_escape(character, out);
        if (mode == LACKING_CSS_ESCAPE) return css_escape(character, out);
    }
    const bool stand_in = mode == LACKING_STANDIN || mode == LACKING_SAFE_STANDIN;
    const char* text = stand_in ? stand_in_text(character) : nullptr;
    // 0x00AB becomes a double quote under LACKING_STANDIN, but REPLACEMENT_BYTE under
    // LACKING_SAFE_STANDIN.
    if (text == nullptr || (mode == LACKING_SAFE_STANDIN && holds_syntax(text))) {
        out[0] = REPLACEMENT_BYTE;
        return 1;
    }
    const int length = static_cast<int>(std::strlen(text));
    std::memcpy(out, text, static_cast<std::size_t>(length));
    return length;
}
