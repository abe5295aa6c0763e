// The UTF-8 conversions of every page against the C library's iconv, and
// the mended tables between single-byte pages: every character of each page.
#include <gtest/gtest.h>
#include <iconv.h>

#include <optional>
#include <string>

#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "codepage/utf8_conversion.h"
#include "tests/codepage/generated_pages.h"

namespace {

// A whole text through iconv; nothing when iconv cannot convert all of it.
std::optional<std::string> iconv_text(const char* to, const char* from, const std::string& text) {
    iconv_t descriptor = iconv_open(to, from);
    if (descriptor == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::string in = text;
    std::string out(text.size() * 4 + 16, '\0');
    char* in_at = in.data();
    char* out_at = out.data();
    std::size_t in_left = in.size();
    std::size_t out_left = out.size();
    const bool whole = iconv(descriptor, &in_at, &in_left, &out_at, &out_left) != static_cast<std::size_t>(-1);
    iconv_close(descriptor);
    if (!whole || in_left != 0) {
        return std::nullopt;
    }
    out.resize(out.size() - out_left);
    return out;
}

std::string to_utf8(const std::string& text, int codepage) {
    std::string out(text.size() * 3, '\0');
    const conversion_result r =
        page_to_utf8(text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()),
                     unicode_pages[codepage]);
    EXPECT_EQ(r.consumed, static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(r.produced));
    return out;
}

std::string from_utf8(const std::string& text, int codepage, lacking_mode mode) {
    std::string out(text.size() * LACKING_TEXT_MAX + 1, '\0');
    utf8_state u;
    const conversion_result r = utf8_to_page(u, text.data(), static_cast<int>(text.size()), out.data(),
                                             static_cast<int>(out.size()), unicode_pages[codepage], mode);
    EXPECT_EQ(r.consumed, static_cast<int>(text.size()));
    const int end = utf8_finish(u, out.data() + r.produced, static_cast<int>(out.size()) - r.produced);
    out.resize(static_cast<std::size_t>(r.produced + end));
    return out;
}

std::string entity(char32_t character) {
    return "&#" + std::to_string(static_cast<unsigned>(character)) + ";";
}

// The pages iconv knows by their own name; the user's page is MacCyrillic
// known through its code page file and CP 866.
constexpr int iconv_pages[] = {CODEPAGE_KOI8, CODEPAGE_1251, CODEPAGE_ISO88595, CODEPAGE_866};

class utf8_pages_test : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(load_generated_pages()) << "generated code page files in " << VALTRO_CODEPAGE_DIR;
        ASSERT_TRUE(build_unicode_pages(codepage_data));
    }

    static std::string byte_text(int b) { return std::string(1, static_cast<char>(b)); }
};

TEST_F(utf8_pages_test, every_byte_of_each_page_becomes_what_iconv_makes_of_it) {
    for (int page : iconv_pages) {
        std::string all;
        std::string expected_all;
        for (int b = 0; b < 256; ++b) {
            const auto expected = iconv_text("UTF-8", iconv_charsets[page], byte_text(b));
            all += byte_text(b);
            expected_all += expected ? *expected : "?";
            ASSERT_EQ(to_utf8(byte_text(b), page), expected ? *expected : "?") << iconv_charsets[page] << " " << b;
        }
        EXPECT_EQ(to_utf8(all, page), expected_all) << iconv_charsets[page] << " whole";
    }
}

TEST_F(utf8_pages_test, every_character_of_each_page_comes_back_from_utf8) {
    for (int page : iconv_pages) {
        int checked = 0;
        for (int b = 0; b < 256; ++b) {
            const auto utf8 = iconv_text("UTF-8", iconv_charsets[page], byte_text(b));
            if (!utf8) {
                continue;
            }
            const auto expected = iconv_text(iconv_charsets[page], "UTF-8", *utf8);
            ASSERT_TRUE(expected);
            EXPECT_EQ(from_utf8(*utf8, page, LACKING_ENTITY), *expected) << iconv_charsets[page] << " " << b;
            ++checked;
        }
        EXPECT_GE(checked, 224) << iconv_charsets[page];
    }
}

// Long texts, so that the block paths carry them: mostly letters and
// ASCII (the blocks' own text), and every byte of the page (blocks given up
// at every kind of character), both ways against iconv.
TEST_F(utf8_pages_test, long_texts_of_every_page_match_iconv_both_ways) {
    for (int page : iconv_pages) {
        std::string letters_and_ascii;
        std::string defined;
        for (int b = 0x20; b < 256; ++b) {
            const char32_t c = unicode_pages[page].characters[b];
            if (!iconv_text("UTF-8", iconv_charsets[page], byte_text(b))) continue;
            defined += byte_text(b);
            if (c < 0x7F || (c >= 0x0400 && c < 0x0460) || (c >= 0x00A0 && c < 0x00C0)) letters_and_ascii += byte_text(b);
        }
        for (const std::string* alphabet : {&letters_and_ascii, &defined}) {
            std::string text;
            std::uint32_t seed = 7;
            while (text.size() < 8192) {
                seed = seed * 1664525u + 1013904223u;
                text += (*alphabet)[(seed >> 16) % alphabet->size()];
            }
            const auto utf8 = iconv_text("UTF-8", iconv_charsets[page], text);
            ASSERT_TRUE(utf8) << iconv_charsets[page];
            EXPECT_EQ(to_utf8(text, page), *utf8) << iconv_charsets[page] << " " << alphabet->size();
            EXPECT_EQ(from_utf8(*utf8, page, LACKING_ENTITY), *iconv_text(iconv_charsets[page], "UTF-8", *utf8))
                << iconv_charsets[page] << " " << alphabet->size();
        }
    }
}

// The user's page is what its file says through CP 866: a MacCyrillic
// character CP 866 has comes out as iconv's UTF-8; one it lacks as ASCII.
TEST_F(utf8_pages_test, user_page_goes_through_its_file_and_cp866) {
    int shared = 0;
    for (int b = 32; b < 256; ++b) {
        const auto utf8 = iconv_text("UTF-8", "MACCYRILLIC", byte_text(b));
        ASSERT_TRUE(utf8) << b;
        const std::string out = to_utf8(byte_text(b), CODEPAGE_USER);
        if (iconv_text("CP866", "UTF-8", *utf8)) {
            EXPECT_EQ(out, *utf8) << b;
            EXPECT_EQ(from_utf8(out, CODEPAGE_USER, LACKING_ENTITY), *iconv_text("MACCYRILLIC", "UTF-8", out)) << b;
            ++shared;
        } else {
            ASSERT_EQ(out.size(), 1u) << b;
            EXPECT_LT(static_cast<unsigned char>(out[0]), 0x80) << b;
        }
    }
    EXPECT_GE(shared, 66 + 95);
}

// Every pair of pages through UTF-8: what the target has arrives as
// iconv's byte, anything else as a character reference.
TEST_F(utf8_pages_test, every_pair_through_utf8_keeps_shared_characters_and_refers_to_the_rest) {
    for (int from : iconv_pages) {
        for (int to : iconv_pages) {
            for (int b = 0x80; b < 256; ++b) {
                const auto utf8 = iconv_text("UTF-8", iconv_charsets[from], byte_text(b));
                if (!utf8) {
                    continue;
                }
                const auto in_target = iconv_text(iconv_charsets[to], "UTF-8", *utf8);
                const char32_t character = unicode_pages[from].characters[b];
                const std::string expected = in_target ? *in_target : entity(character);
                EXPECT_EQ(from_utf8(to_utf8(byte_text(b), from), to, LACKING_ENTITY), expected)
                    << iconv_charsets[from] << " -> " << iconv_charsets[to] << " byte " << b;
            }
        }
    }
}

// Between two single-byte pages a character the target lacks is never
// passed on as its CP 866 byte: it arrives as ASCII.
TEST_F(utf8_pages_test, single_byte_pairs_never_turn_a_lacking_character_into_another) {
    for (int t : iconv_pages) {
        const translation_tables tables = make_tables(t, codepage_data);
        for (int f : iconv_pages) {
            for (int b = 0x80; b < 256; ++b) {
                const auto utf8 = iconv_text("UTF-8", iconv_charsets[f], byte_text(b));
                if (!utf8 || iconv_text(iconv_charsets[t], "UTF-8", *utf8)) {
                    continue;
                }
                EXPECT_LT(tables.response_tables[f][b], 0x80)
                    << iconv_charsets[f] << " -> " << iconv_charsets[t] << " byte " << b;
            }
        }
    }
}

TEST_F(utf8_pages_test, single_byte_pairs_use_stand_ins_for_what_the_client_lacks) {
    struct mend_case {
        const char* what;
        int from;
        int to;
        const char* text;      // UTF-8
        const char* expected;  // in the target page, as UTF-8 for reading
        bool lacking;          // the target page lacks the text's signs
    };
    const mend_case cases[] = {
        {"No sign to KOI-8", CODEPAGE_1251, CODEPAGE_KOI8, "№5", "N5", true},
        {"Ukrainian letters to KOI-8", CODEPAGE_1251, CODEPAGE_KOI8, "Її Єє Ўў", "Ii Ee Uu", true},
        {"box drawing to CP 1251", CODEPAGE_866, CODEPAGE_1251, "┌─┬┐│╬", "+-++|+", true},
        {"shades to CP 1251", CODEPAGE_KOI8, CODEPAGE_1251, "░▓█", "###", true},
        {"Cyrillic letters stay", CODEPAGE_1251, CODEPAGE_KOI8, "Ёжик", "Ёжик", false},
    };
    for (const mend_case& c : cases) {
        const std::string in = *iconv_text(iconv_charsets[c.from], "UTF-8", c.text);
        const translation_tables tables = make_tables(c.to, codepage_data);
        std::string out = in;
        translate_block(out.data(), static_cast<int>(out.size()), 1, c.from, tables);
        EXPECT_EQ(*iconv_text("UTF-8", iconv_charsets[c.to], out), c.expected) << c.what;
        // A request from a client in that page to the server: what the
        // server lacks keeps its bytes rather than become a stand-in.
        const translation_tables reverse = make_tables(c.from, codepage_data);
        std::string request = in;
        translate_block(request.data(), static_cast<int>(request.size()), 2, c.to, reverse);
        if (c.lacking) {
            EXPECT_EQ(request, in) << c.what << ", request";
        } else {
            EXPECT_EQ(*iconv_text("UTF-8", iconv_charsets[c.to], request), c.expected) << c.what << ", request";
        }
    }
}

}  // namespace
