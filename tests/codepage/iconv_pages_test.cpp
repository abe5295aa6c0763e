// The generated code page files, through the tables, against the C
// library's own conversions.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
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

// Every character two pages share comes out as the same character, in
// both directions and for every byte; the user's page is described through
// CP 866, so only its characters CP 866 has count as its own. A character
// the client lacks comes out as an ASCII stand-in, never as some other
// letter; one the server lacks keeps its byte in requests.
class every_pair_test : public generated_pages_test {
protected:
    bool page_has(int page_index, char32_t character) const {
        return page(page_index).byte(character) &&
               (page_index != CODEPAGE_USER || page(CODEPAGE_866).byte(character));
    }

    void check_response_byte(const translation_tables& tables, int f, int t, int server_byte, int& shared) const {
        const auto character = page(f).character(static_cast<std::uint8_t>(server_byte));
        if (!character || !page_has(f, *character)) return;
        const std::string where = std::string(iconv_charsets[f]) + " -> " + iconv_charsets[t] + " U+" +
                                  std::to_string(static_cast<unsigned>(*character));
        const std::uint8_t to_client = tables.response_tables[f][server_byte];
        if (page_has(t, *character)) {
            const std::uint8_t client_byte = *page(t).byte(*character);
            EXPECT_EQ(to_client, client_byte) << where;
            EXPECT_EQ(tables.request_tables[f][client_byte], server_byte) << where;
            shared += is_cyrillic(*character) ? 1 : 0;
        } else {
            EXPECT_LT(to_client, 0x80) << where;
        }
    }

    void check_request_byte(const translation_tables& tables, int f, int t, int client_byte) const {
        const auto character = page(t).character(static_cast<std::uint8_t>(client_byte));
        if (!character || !page_has(t, *character) || page_has(f, *character)) return;
        EXPECT_EQ(tables.request_tables[f][client_byte], client_byte)
            << iconv_charsets[t] << " -> " << iconv_charsets[f] << " U+" << static_cast<unsigned>(*character);
    }
};

TEST_F(every_pair_test, shared_characters_match_iconv_for_every_pair_and_byte) {
    for (int t = 0; t < CODEPAGE_COUNT; ++t) {
        const translation_tables tables = make_tables(t, codepage_data);
        for (int f = 0; f < CODEPAGE_COUNT; ++f) {
            int shared = 0;
            for (int b = 32; b < 256; ++b) {
                check_response_byte(tables, f, t, b, shared);
                check_request_byte(tables, f, t, b);
            }
            // The 66 letters of the Russian alphabet at least.
            EXPECT_GE(shared, 66) << iconv_charsets[f] << " -> " << iconv_charsets[t];
        }
    }
}

// For text with syntax the table differs from the plain one only where a
// stand-in would be syntax, which becomes '?'; a pair is marked lacking
// exactly when the server's page has a character the client's lacks, and
// each byte exactly when it is one of those.
TEST_F(every_pair_test, syntax_tables_never_make_syntax_and_mark_exactly_the_lacking_pairs) {
    const std::string_view syntax = "\"'`<>&\\";
    for (int t = 0; t < CODEPAGE_COUNT; ++t) {
        const translation_tables tables = make_tables(t, codepage_data);
        for (int f = 0; f < CODEPAGE_COUNT; ++f) {
            const std::string pair = std::string(iconv_charsets[f]) + " -> " + iconv_charsets[t];
            bool lacks = false;
            for (int b = 0; b < 256; ++b) {
                const std::uint8_t plain = tables.response_tables[f][b];
                const std::uint8_t in_syntax = tables.response_syntax_tables[f][b];
                const auto character = page(f).character(static_cast<std::uint8_t>(b));
                const bool lacking = b >= 0x80 && character && *character >= 0x80 && page_has(f, *character) &&
                                     !page_has(t, *character);
                lacks = lacks || lacking;
                EXPECT_EQ(tables.response_lacking_bytes[f][b] != 0, lacking) << pair << " byte " << b;
                const char one = static_cast<char>(b);
                EXPECT_EQ(response_lacks_in(&one, 1, f, tables), lacking) << pair << " byte " << b;
                const bool was_syntax = syntax.find(static_cast<char>(plain)) != std::string_view::npos;
                if (lacking && was_syntax) {
                    EXPECT_EQ(in_syntax, '?') << pair << " byte " << b;
                } else {
                    EXPECT_EQ(in_syntax, plain) << pair << " byte " << b;
                }
            }
            EXPECT_EQ(tables.response_lacks[f] != 0, lacks) << pair;
        }
    }
    // The quotes CP 1251 has and KOI-8 lacks were the syntax in place.
    const translation_tables koi8 = make_tables(CODEPAGE_KOI8, codepage_data);
    EXPECT_EQ(koi8.response_tables[CODEPAGE_1251][0xAB], '"');
    EXPECT_EQ(koi8.response_syntax_tables[CODEPAGE_1251][0xAB], '?');
    // Text is looked at to its last byte and not beyond.
    const std::string text = "\xA8\xEB\xEA\xE0 \xA9 \xAB";  // "Ёлка © «" in CP 1251
    EXPECT_TRUE(response_lacks_in(text.data(), static_cast<int>(text.size()), CODEPAGE_1251, koi8));
    EXPECT_FALSE(response_lacks_in(text.data(), static_cast<int>(text.size()) - 1, CODEPAGE_1251, koi8));
    EXPECT_FALSE(response_lacks_in(text.data(), 0, CODEPAGE_1251, koi8));
}

// Through the escape maps a server byte goes to the client and back as it
// was, for every high byte and every pair; a character both pages have is
// where the byte tables put it.
TEST_F(every_pair_test, escapes_come_back_as_they_went_for_every_pair_and_byte) {
    for (int t = 0; t < CODEPAGE_COUNT; ++t) {
        const translation_tables tables = make_tables(t, codepage_data);
        for (int f = 0; f < CODEPAGE_COUNT; ++f) {
            const std::string pair = std::string(iconv_charsets[f]) + " -> " + iconv_charsets[t];
            for (int b = 0; b < 256; ++b) {
                const std::uint8_t to_client = tables.response_escapes[f][b];
                ASSERT_EQ(tables.request_escapes[f][to_client], b) << pair << " byte " << b;
                if (b < 0x80) {
                    EXPECT_EQ(to_client, b) << pair << " byte " << b;
                    continue;
                }
                EXPECT_GE(to_client, 0x80) << pair << " byte " << b;
                const auto character = page(f).character(static_cast<std::uint8_t>(b));
                if (character && page_has(f, *character) && page_has(t, *character)) {
                    EXPECT_EQ(to_client, *page(t).byte(*character)) << pair << " byte " << b;
                }
            }
        }
    }
}

// A request byte becomes URL syntax only when it was that byte, whatever
// the pair; signs the server lacks (that would be look-alikes such as
// "../" or "//.#+") arrive as the bytes they came in.
TEST_F(every_pair_test, requests_make_no_url_syntax_and_keep_what_the_server_lacks) {
    constexpr std::string_view syntax = "/?#%&=+;.";
    for (int t = 0; t < CODEPAGE_COUNT; ++t) {
        const translation_tables tables = make_tables(t, codepage_data);
        for (int f = 0; f < CODEPAGE_COUNT; ++f) {
            for (int b = 0; b < 256; ++b) {
                const std::uint8_t to_server = tables.request_tables[f][b];
                if (to_server == b) continue;
                EXPECT_EQ(syntax.find(static_cast<char>(to_server)), std::string_view::npos)
                    << iconv_charsets[t] << " -> " << iconv_charsets[f] << " byte " << b;
            }
        }
    }
    struct kept_case {
        const char* what;
        int client;
        int server;
        std::u32string_view text;
    };
    const kept_case cases[] = {
        {"ellipses and division sign to CP 866", CODEPAGE_USER, CODEPAGE_866, U"……÷"},
        {"division signs, bullet and box drawing to CP 1251", CODEPAGE_KOI8, CODEPAGE_1251, U"÷÷∙┼╬"},
        {"guillemets and No sign to KOI-8", CODEPAGE_1251, CODEPAGE_KOI8, U"«№»"},
    };
    for (const kept_case& c : cases) {
        std::string bytes;
        for (char32_t character : c.text) {
            const auto b = page(c.client).byte(character);
            ASSERT_TRUE(b) << c.what;
            bytes += static_cast<char>(*b);
        }
        std::string request = bytes;
        const translation_tables tables = make_tables(c.client, codepage_data);
        translate_block(request.data(), static_cast<int>(request.size()), 2, c.server, tables);
        EXPECT_EQ(request, bytes) << c.what;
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
