// The generated code page files, through the tables, against the C
// library's own conversions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "tests/codepage/generated_pages.h"

namespace {

bool is_cyrillic(char32_t c) {
    return (c >= 0x0400 && c <= 0x045F) || c == 0x0490 || c == 0x0491;
}

class generated_pages_test : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(load_generated_pages()) << "generated code page files in " << VALTRO_CODEPAGE_DIR;
        for (const char* charset : iconv_charsets) {
            pages_.push_back(std::make_unique<iconv_page>(charset));
            ASSERT_TRUE(pages_.back()->usable()) << charset;
        }
    }

    const iconv_page& page(int index) const { return *pages_[index]; }

    std::vector<std::unique_ptr<iconv_page>> pages_;
};

TEST_F(generated_pages_test, ascii_maps_to_itself_in_every_file) {
    for (int index = 0; index < CODEPAGE_FILE_COUNT; ++index) {
        for (int code = 32; code < 128; ++code) {
            ASSERT_EQ(codepage_data[index][code - 32], code) << codepage_file_names[index];
        }
    }
}

// Every character two pages share with CP 866 comes out as the same
// character, in both directions; Cyrillic letters CP 866 lacks come out as
// ASCII stand-ins, never as some other letter.
TEST_F(generated_pages_test, shared_characters_match_iconv_for_every_pair) {
    const iconv_page& cp866 = page(CODEPAGE_866);
    for (int t = 0; t < CODEPAGE_COUNT; ++t) {
        const translation_tables tables = make_tables(t, codepage_data);
        for (int f = 0; f < CODEPAGE_COUNT; ++f) {
            int cyrillic_checked = 0;
            for (int server_byte = 32; server_byte < 256; ++server_byte) {
                const auto character = page(f).character(static_cast<std::uint8_t>(server_byte));
                if (!character) {
                    continue;
                }
                const auto client_byte = page(t).byte(*character);
                if (!client_byte) {
                    continue;
                }
                const std::string where = std::string(iconv_charsets[f]) + " -> " + iconv_charsets[t] + " U+" +
                                          std::to_string(static_cast<unsigned>(*character));
                const std::uint8_t to_client = tables.response_tables[f][server_byte];
                const std::uint8_t to_server = tables.request_tables[f][*client_byte];
                if (f == t || cp866.byte(*character)) {
                    EXPECT_EQ(to_client, *client_byte) << where;
                    EXPECT_EQ(to_server, server_byte) << where;
                    cyrillic_checked += is_cyrillic(*character) ? 1 : 0;
                } else if (is_cyrillic(*character)) {
                    EXPECT_LT(to_client, 0x80) << where;
                    EXPECT_LT(to_server, 0x80) << where;
                }
            }
            // The 66 letters of the Russian alphabet at least.
            EXPECT_GE(cyrillic_checked, 66) << iconv_charsets[f] << " -> " << iconv_charsets[t];
        }
    }
}

TEST_F(generated_pages_test, typographic_stand_ins_are_ascii_look_alikes) {
    struct stand_in_case {
        int page;
        char32_t character;
        char expected;
    };
    const stand_in_case cases[] = {
        {CODEPAGE_1251, U'\u00AB', '"'}, {CODEPAGE_1251, U'\u201C', '"'}, {CODEPAGE_1251, U'\u2014', '-'},
        {CODEPAGE_1251, U'\u2013', '-'}, {CODEPAGE_USER, U'\u2019', '\''}, {CODEPAGE_1251, U'\u2030', '?'},
        {CODEPAGE_KOI8, U'\u2264', '?'},
    };
    for (const stand_in_case& c : cases) {
        const auto code = page(c.page).byte(c.character);
        ASSERT_TRUE(code) << iconv_charsets[c.page] << " U+" << static_cast<unsigned>(c.character);
        EXPECT_EQ(codepage_data[c.page][*code - 32], static_cast<std::uint8_t>(c.expected))
            << iconv_charsets[c.page] << " U+" << static_cast<unsigned>(c.character);
    }
}

}  // namespace
