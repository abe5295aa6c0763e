// The code page files the build generates, and iconv conversions of single
// characters to compare them with.
#pragma once

#include <iconv.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "codepage/codepage.h"

// iconv names of the five pages, indexed by codepage_index; the user's page
// is generated as MacCyrillic.
constexpr std::array<const char*, CODEPAGE_COUNT> iconv_charsets = {
    "KOI8-R", "CP1251", "ISO-8859-5", "MACCYRILLIC", "CP866"};

// Loads the four generated files into codepage_data; false if one is missing.
inline bool load_generated_pages() {
    for (int index = 0; index < CODEPAGE_FILE_COUNT; ++index) {
        const std::string path = std::string(VALTRO_CODEPAGE_DIR) + "/" + codepage_file_names[index];
        if (!load_codepage_file(index, path.c_str())) {
            return false;
        }
    }
    return true;
}

// One page's characters as Unicode code points and back, through iconv.
class iconv_page {
public:
    explicit iconv_page(const char* charset)
        : to_unicode_(iconv_open("UTF-32LE", charset)), from_unicode_(iconv_open(charset, "UTF-32LE")) {}
    ~iconv_page() {
        for (iconv_t descriptor : {to_unicode_, from_unicode_}) {
            if (descriptor != invalid()) {
                iconv_close(descriptor);
            }
        }
    }
    iconv_page(const iconv_page&) = delete;
    iconv_page& operator=(const iconv_page&) = delete;

    bool usable() const { return to_unicode_ != invalid() && from_unicode_ != invalid(); }

    std::optional<char32_t> character(std::uint8_t byte) const {
        char in = static_cast<char>(byte);
        std::array<unsigned char, 4> out{};
        if (!convert(to_unicode_, &in, 1, reinterpret_cast<char*>(out.data()), out.size())) {
            return std::nullopt;
        }
        return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<std::uint32_t>(out[3]) << 24);
    }

    std::optional<std::uint8_t> byte(char32_t character) const {
        std::array<unsigned char, 4> in = {
            static_cast<unsigned char>(character), static_cast<unsigned char>(character >> 8),
            static_cast<unsigned char>(character >> 16), static_cast<unsigned char>(character >> 24)};
        char out = 0;
        if (!convert(from_unicode_, reinterpret_cast<char*>(in.data()), in.size(), &out, 1)) {
            return std::nullopt;
        }
        return static_cast<std::uint8_t>(out);
    }

private:
    static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

    static bool convert(iconv_t descriptor, char* in, std::size_t in_size, char* out, std::size_t out_size) {
        iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
        std::size_t in_left = in_size;
        std::size_t out_left = out_size;
        return iconv(descriptor, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1) && in_left == 0 &&
               out_left == 0;
    }

    iconv_t to_unicode_;
    iconv_t from_unicode_;
};
