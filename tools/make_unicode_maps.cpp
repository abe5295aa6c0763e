// Writes a C++ source file that defines iconv_unicode_maps: for each byte
// of KOI-8, CP 1251, ISO-8859-5 and CP 866, the Unicode character it stands
// for, taken from the C library's iconv tables. The user's page is not
// written: it can be any page, and is known only through its code page file
// (see unicode_pages.h).
//
// Usage: valtro_make_unicode_maps OUTPUT_FILE
#include <iconv.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "codepage/unicode_maps.h"

namespace {

// iconv names by codepage_index; none for the user's page.
constexpr std::array<const char*, CODEPAGE_COUNT> iconv_names = {"KOI8-R", "CP1251", "ISO-8859-5", nullptr,
                                                                 "CP866"};

struct iconv_closer {
    void operator()(void* descriptor) const { iconv_close(static_cast<iconv_t>(descriptor)); }
};
using converter = std::unique_ptr<void, iconv_closer>;

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

char32_t to_unicode(iconv_t page_to_unicode, std::uint8_t code) {
    iconv(page_to_unicode, nullptr, nullptr, nullptr, nullptr);
    char in_byte = static_cast<char>(code);
    std::array<unsigned char, 8> out{};
    char* in = &in_byte;
    char* out_at = reinterpret_cast<char*>(out.data());
    std::size_t in_left = 1;
    std::size_t out_left = out.size();
    // One byte must become exactly one character (four bytes of UTF-32).
    if (iconv(page_to_unicode, &in, &in_left, &out_at, &out_left) == static_cast<std::size_t>(-1) || in_left != 0 ||
        out_left != out.size() - 4) {
        return NO_CHARACTER;
    }
    return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<std::uint32_t>(out[3]) << 24);
}

bool write_map(std::FILE* file, const char* charset) {
    if (charset == nullptr) {
        return std::fprintf(file, "    {},  // the user's page: through its code page file\n") > 0;
    }
    converter c(iconv_open("UTF-32LE", charset));
    if (c.get() == reinterpret_cast<void*>(-1)) {
        c.release();
        std::fprintf(stderr, "Cannot convert from %s\n", charset);
        return false;
    }
    std::fprintf(file, "    {{  // %s\n", charset);
    for (int code = 0; code < 256; ++code) {
        const char32_t character = to_unicode(static_cast<iconv_t>(c.get()), static_cast<std::uint8_t>(code));
        std::fprintf(file, "%s0x%04X,%s", code % 8 == 0 ? "        " : " ", static_cast<unsigned>(character),
                     code % 8 == 7 ? "\n" : "");
    }
    return std::fprintf(file, "    }},\n") > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s OUTPUT_FILE\n", argv[0]);
        return 2;
    }
    file_handle file(std::fopen(argv[1], "w"));
    if (!file) {
        std::fprintf(stderr, "Cannot write %s\n", argv[1]);
        return 1;
    }
    std::fprintf(file.get(), "// Written by valtro_make_unicode_maps from the C library's iconv tables.\n"
                             "#include \"codepage/unicode_maps.h\"\n\n"
                             "const std::array<unicode_map, CODEPAGE_COUNT> iconv_unicode_maps = {{\n");
    for (const char* charset : iconv_names) {
        if (!write_map(file.get(), charset)) {
            return 1;
        }
    }
    std::fprintf(file.get(), "}};\n");
    return std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0 ? 0 : 1;
}
