// Writes the four code page files koi_866.cdp, win_866.cdp, iso_866.cdp and
// tmp_866.cdp: for each character 32..255 of a code page, the CP 866 byte
// of the same character, taken from the C library's iconv tables.
//
// Usage: valtro_make_codepages DIRECTORY [USER_CHARSET]
// USER_CHARSET is the iconv name of the page written to tmp_866.cdp
// (MACCYRILLIC when omitted).
//
// A character CP 866 lacks gets a stand-in: the visible ASCII look-alike
// below, else '?'. '<', '>' and '&' are never used, so that translated text
// cannot grow HTML markup that the original did not have.
//
//   character                                  stand-in
//   U+00A6 broken bar                          |
//   U+00A9 copyright sign                      C
//   U+00AB, U+00BB double angle quotes         "
//   U+00AC not sign                            -
//   U+00AD soft hyphen                         -
//   U+00AE registered sign                     R
//   U+00B1 plus-minus sign                     +
//   U+00B2 superscript two                     2
//   U+00B5 micro sign                          u
//   U+00F7 division sign                       /
//   U+0192 latin small f with hook             f
//   U+0405, U+0455 Cyrillic DZE, dze           S s
//   U+0406, U+0456 Cyrillic I, i (Ukrainian)   I i
//   U+0408, U+0458 Cyrillic JE, je             J j
//   U+2013, U+2014 en and em dash              -
//   U+2018, U+2019, U+201A single quotes       '
//   U+201C, U+201D, U+201E double quotes       "
//   U+2020, U+2021 dagger, double dagger       +
//   U+2022 bullet                              *
//   U+2026 horizontal ellipsis                 .
//   U+2039, U+203A single angle quotes         '
//   U+20AC euro sign                           E
//   U+2122 trade mark sign                     T
//   U+2248 almost equal to                     ~
//   anything else, and bytes the page leaves undefined   ?
#include <iconv.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "codepage/codepage.h"

namespace {

struct stand_in {
    char32_t character;
    char replacement;
};

constexpr stand_in stand_ins[] = {
    {U'\u00A6', '|'},  {U'\u00A9', 'C'},  {U'\u00AB', '"'},  {U'\u00AC', '-'},  {U'\u00AD', '-'},
    {U'\u00AE', 'R'},  {U'\u00B1', '+'},  {U'\u00B2', '2'},  {U'\u00B5', 'u'},  {U'\u00BB', '"'},
    {U'\u00F7', '/'},  {U'\u0192', 'f'},  {U'\u0405', 'S'},  {U'\u0406', 'I'},  {U'\u0408', 'J'},
    {U'\u0455', 's'},  {U'\u0456', 'i'},  {U'\u0458', 'j'},  {U'\u2013', '-'},  {U'\u2014', '-'},
    {U'\u2018', '\''}, {U'\u2019', '\''}, {U'\u201A', '\''}, {U'\u201C', '"'},  {U'\u201D', '"'},
    {U'\u201E', '"'},  {U'\u2020', '+'},  {U'\u2021', '+'},  {U'\u2022', '*'},  {U'\u2026', '.'},
    {U'\u2039', '\''}, {U'\u203A', '\''}, {U'\u20AC', 'E'},  {U'\u2122', 'T'},  {U'\u2248', '~'},
};

constexpr char NO_LOOK_ALIKE = '?';
constexpr char32_t NOT_DEFINED = 0xFFFFFFFF;

struct source_page {
    const char* file_name;
    const char* charset;
};

constexpr std::array<source_page, CODEPAGE_FILE_COUNT> default_pages = {{
    {codepage_file_names[CODEPAGE_KOI8], "KOI8-R"},
    {codepage_file_names[CODEPAGE_1251], "CP1251"},
    {codepage_file_names[CODEPAGE_ISO88595], "ISO-8859-5"},
    {codepage_file_names[CODEPAGE_USER], "MACCYRILLIC"},
}};

struct iconv_closer {
    void operator()(void* descriptor) const { iconv_close(static_cast<iconv_t>(descriptor)); }
};
using converter = std::unique_ptr<void, iconv_closer>;

converter open_converter(const char* to, const char* from) {
    iconv_t descriptor = iconv_open(to, from);
    if (descriptor == reinterpret_cast<iconv_t>(-1)) {
        std::fprintf(stderr, "Cannot convert from %s to %s\n", from, to);
        return converter(nullptr);
    }
    return converter(descriptor);
}

// Converts exactly one input unit; false when iconv has no mapping for it.
bool convert_one(const converter& c, char* in, std::size_t in_size, char* out, std::size_t out_size) {
    iconv(static_cast<iconv_t>(c.get()), nullptr, nullptr, nullptr, nullptr);
    std::size_t in_left = in_size;
    std::size_t out_left = out_size;
    std::size_t result = iconv(static_cast<iconv_t>(c.get()), &in, &in_left, &out, &out_left);
    return result != static_cast<std::size_t>(-1) && in_left == 0 && out_left == 0;
}

char32_t to_unicode(const converter& page_to_unicode, std::uint8_t code) {
    char in = static_cast<char>(code);
    std::array<unsigned char, 4> out{};
    if (!convert_one(page_to_unicode, &in, 1, reinterpret_cast<char*>(out.data()), out.size())) {
        return NOT_DEFINED;
    }
    return static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<std::uint32_t>(out[3]) << 24));
}

std::uint8_t stand_in_for(char32_t character) {
    for (const stand_in& s : stand_ins) {
        if (s.character == character) {
            return static_cast<std::uint8_t>(s.replacement);
        }
    }
    return static_cast<std::uint8_t>(NO_LOOK_ALIKE);
}

std::uint8_t to_cp866(const converter& unicode_to_866, char32_t character) {
    if (character == NOT_DEFINED) {
        return static_cast<std::uint8_t>(NO_LOOK_ALIKE);
    }
    std::array<unsigned char, 4> in = {
        static_cast<unsigned char>(character), static_cast<unsigned char>(character >> 8),
        static_cast<unsigned char>(character >> 16), static_cast<unsigned char>(character >> 24)};
    char out = 0;
    if (!convert_one(unicode_to_866, reinterpret_cast<char*>(in.data()), in.size(), &out, 1)) {
        return stand_in_for(character);
    }
    return static_cast<std::uint8_t>(out);
}

bool make_page(const char* charset, const converter& unicode_to_866, codepage_file& page) {
    converter page_to_unicode = open_converter("UTF-32LE", charset);
    if (!page_to_unicode) {
        return false;
    }
    for (int n = 0; n < CODEPAGE_FILE_SIZE; ++n) {
        const int code = 32 + n;
        page[n] = to_cp866(unicode_to_866, to_unicode(page_to_unicode, static_cast<std::uint8_t>(code)));
        // Every page is ASCII below 128, and so is CP 866.
        if (code < 128 && page[n] != code) {
            std::fprintf(stderr, "%s is not ASCII at code %d\n", charset, code);
            return false;
        }
    }
    return true;
}

bool write_page(const std::string& path, const codepage_file& page) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "Cannot write %s\n", path.c_str());
        return false;
    }
    const bool written = std::fwrite(page.data(), 1, page.size(), file) == page.size();
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "Cannot write %s\n", path.c_str());
    }
    return written && closed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "Usage: %s DIRECTORY [USER_CHARSET]\n", argv[0]);
        return 2;
    }
    const std::string directory = argv[1];
    std::array<source_page, CODEPAGE_FILE_COUNT> pages = default_pages;
    if (argc == 3) {
        pages[CODEPAGE_USER].charset = argv[2];
    }
    converter unicode_to_866 = open_converter("CP866", "UTF-32LE");
    if (!unicode_to_866) {
        return 1;
    }
    for (const source_page& source : pages) {
        codepage_file page{};
        if (!make_page(source.charset, unicode_to_866, page) || !write_page(directory + "/" + source.file_name, page)) {
            return 1;
        }
    }
    return 0;
}
