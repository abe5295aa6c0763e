// Text between two single-byte pages converted by where it stands, against
// the plain rule applied one byte at a time: each byte through the byte
// table, or, where the client's page lacks its character, the text its
// place allows, the place followed over every byte. The converter takes
// shortcuts over stretches where the place cannot move; the inputs are
// split at every offset and written into blocks of several sizes, so a
// shortcut that misses a change of place or a block end shows here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codepage/byte_expansion.h"
#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "stream/response/body_conversion.h"
#include "stream/response/body_conversion_links.h"
#include "stream/stream_buffer.h"
#include "stream/text_syntax.h"
#include "tests/stream/stream_harness.h"

namespace {

struct page_pair {
    int source;
    int client;
};

constexpr page_pair pairs[] = {
    {CODEPAGE_1251, CODEPAGE_KOI8},
    {CODEPAGE_KOI8, CODEPAGE_1251},
    {CODEPAGE_1251, CODEPAGE_866},
    {CODEPAGE_ISO88595, CODEPAGE_USER},
};

struct text_case {
    text_family family;
    const char* utf8;
};

// Characters some client page lacks (« » — № ’ © …) in every place and
// next to every change of place.
const text_case texts[] = {
    {FAMILY_HTML, "<p title=\"«Трамваю — да!»\">«Трамваю» — № 5</p>\n<p>© … ’</p>"},
    {FAMILY_HTML, "«<«<p>»<<>«</p>«< p>«<»"},
    {FAMILY_HTML,
     "<script>var a = '«x»', b = \"—\\\"№\", c = `©\n’`; // «к»\n/* — */ d = 1 /«/; </script>«"},
    {FAMILY_HTML, "<SCRIPT type=\"m\">x = \"«\"</SCRIPT >«<scripts>'«'</scripts>"},
    {FAMILY_HTML, "<script>'«</script>«<style>p::after { content: \"«»\" } /* — */</style>«"},
    {FAMILY_HTML, "<style>a{}</STYLE>«<style\t>«</style\n>«<sty«le>«</sty«le>"},
    {FAMILY_HTML, "<a«b>«</a«>«<s«cript>'«'</script>«<script«>'«'"},
    {FAMILY_HTML, "<blockquote>«</blockquote>«<abcdefghscript>'«'<abcdefgh>«<p«>«<b<«>«<script\n>'«'</script>«"
                  "<style/>«</style>«<STYLE>«</style>«<i>«<>«</>«<!-- « -->«"},
    {FAMILY_XML, "<?xml version=\"1.0\"?><a b='«—»'>№<script>'«'</script></a>"},
    {FAMILY_CSS, "p::before { content: \"«\" } /* — */ a { font: \"№\" }"},
    {FAMILY_SCRIPT, "var s = '«', t = `—${1}№`; // «\n/* © */ x = \"’\\\"«\"; «"},
};

constexpr lacking_mode modes[] = {LACKING_ENTITY, LACKING_STANDIN, LACKING_QUESTION};

class bytes_by_place : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(prepare_stream_environment()); }
};

bool lacks(const byte_table& table, unsigned char byte) { return byte >= 0x80 && table[byte] < 0x80; }

std::string byte_by_byte(const std::string& in, int source, const byte_table& table, text_family family,
                         lacking_mode mode) {
    syntax_state s = start_syntax(family);
    std::string out;
    for (const char c : in) {
        const auto byte = static_cast<unsigned char>(c);
        if (lacks(table, byte)) {
            char text[LACKING_TEXT_MAX];
            const int length = lacking_text(unicode_pages[source].characters[byte], lacking_at(s, mode), text);
            out.append(text, static_cast<std::size_t>(length));
        } else {
            out.push_back(static_cast<char>(table[byte]));
        }
        follow_syntax(s, &c, 1);
    }
    return out;
}

void start(body_conversion& v, int source, int client, text_family family, lacking_mode mode) {
    restart_conversion(v);
    v.source = source;
    v.client = client;
    v.kind = conversion_between(source, client);
    v.by_place = true;
    v.lacking = mode;
    v.syntax = start_syntax(family);
}

// Feeds the pieces through blocks of block_size bytes, each handed on when
// the next text does not fit.
std::string converted(body_conversion& v, const byte_table& table, const std::vector<std::string>& pieces,
                      int block_size) {
    std::string out;
    std::vector<char> block(static_cast<std::size_t>(block_size));
    for (const std::string& piece : pieces) {
        int taken = 0;
        int filled = 0;
        int stuck = 0;
        while (taken < static_cast<int>(piece.size()) && stuck < 2) {
            const int rest = static_cast<int>(piece.size()) - taken;
            const conversion_result r =
                convert_text(v, &table, piece.data() + taken, rest, block.data() + filled, block_size - filled);
            taken += r.consumed;
            filled += r.produced;
            stuck = r.consumed == 0 ? stuck + 1 : 0;
            if (r.consumed == 0 || filled == block_size) {
                out.append(block.data(), static_cast<std::size_t>(filled));
                filled = 0;
            }
        }
        out.append(block.data(), static_cast<std::size_t>(filled));
        EXPECT_EQ(taken, static_cast<int>(piece.size())) << "a text longer than the block";
    }
    return out;
}

TEST_F(bytes_by_place, every_split_and_block_size_gives_the_text_of_the_byte_by_byte_rule) {
    const int block_sizes[] = {8, 9, 13, 64, 4096};
    body_conversion v;
    for (const page_pair& pair : pairs) {
        const translation_tables tables = make_tables(pair.client, codepage_data);
        const byte_table& table = *translation_table(RESPONSE_DIRECTION, pair.source, tables);
        for (const text_case& t : texts) {
            const std::string in = in_codepage(t.utf8, pair.source);
            for (const lacking_mode mode : modes) {
                const std::string expected = byte_by_byte(in, pair.source, table, t.family, mode);
                for (const int block_size : block_sizes) {
                    for (std::size_t at = 0; at <= in.size(); ++at) {
                        start(v, pair.source, pair.client, t.family, mode);
                        const std::string got = converted(v, table, {in.substr(0, at), in.substr(at)}, block_size);
                        ASSERT_EQ(got, expected) << t.utf8 << " from page " << pair.source << " to "
                                                 << pair.client << ", mode " << mode << ", block " << block_size
                                                 << ", split at " << at;
                    }
                }
            }
        }
    }
}

// The case the fast path is for: the lacking characters are written as
// references in markup and as escapes in a script's literals.
TEST_F(bytes_by_place, lacking_quotes_become_references_in_markup_and_escapes_in_literals) {
    const translation_tables tables = make_tables(CODEPAGE_KOI8, codepage_data);
    const byte_table& table = *translation_table(RESPONSE_DIRECTION, CODEPAGE_1251, tables);
    body_conversion v;
    start(v, CODEPAGE_1251, CODEPAGE_KOI8, FAMILY_HTML, LACKING_ENTITY);
    const std::string in = in_codepage("<p title=\"«а»\">—</p><script>x='№' // «\n</script>", CODEPAGE_1251);
    EXPECT_EQ(converted(v, table, {in}, 4096),
              in_codepage("<p title=\"&#171;а&#187;\">&#8212;</p><script>x='\\u2116' // ?\n</script>", CODEPAGE_KOI8));
}

// Every byte's text in every mode, for every pair of pages: what the
// fixed-size copies write.
TEST_F(bytes_by_place, byte_expansions_hold_each_bytes_translation_or_lacking_text) {
    for (int source = 0; source < CODEPAGE_COUNT; ++source) {
        for (int client = 0; client < CODEPAGE_COUNT; ++client) {
            const translation_tables tables = make_tables(client, codepage_data);
            const byte_table* found = translation_table(RESPONSE_DIRECTION, source, tables);
            if (found == nullptr) continue;
            const byte_table& table = *found;
            for (int mode = 0; mode < LACKING_MODE_COUNT; ++mode) {
                byte_expansion e;
                ASSERT_TRUE(make_byte_expansion(e, source, table, static_cast<lacking_mode>(mode)));
                ASSERT_TRUE(expansion_made_for(e, source, table));
                for (int byte = 0; byte < 256; ++byte) {
                    const auto b = static_cast<unsigned char>(byte);
                    std::string expected(1, static_cast<char>(table[b]));
                    if (lacks(table, b)) {
                        char text[LACKING_TEXT_MAX];
                        const int length =
                            lacking_text(unicode_pages[source].characters[b], static_cast<lacking_mode>(mode), text);
                        expected.assign(text, static_cast<std::size_t>(length));
                    }
                    ASSERT_EQ(expansion_of(e, b), expected) << source << " -> " << client << " mode " << mode
                                                            << " byte " << byte;
                }
            }
        }
    }
}

bool same_place(const syntax_state& a, const syntax_state& b) {
    return a.place == b.place && a.quote == b.quote && a.escaped == b.escaped && a.last == b.last &&
           a.tag_length == b.tag_length && std::equal(a.tag, a.tag + sizeof a.tag, b.tag) &&
           a.in_element == b.in_element && a.element_is_script == b.element_is_script &&
           a.end_matched == b.end_matched;
}

// Wherever the tracker names a single stop byte, no other byte moves it:
// checked for every byte from every place the texts reach.
TEST_F(bytes_by_place, only_the_stop_byte_moves_a_settled_place) {
    for (const text_case& t : texts) {
        syntax_state s = start_syntax(t.family);
        const std::string in = in_codepage(t.utf8, CODEPAGE_1251);
        for (const char c : in) {
            const int stop = syntax_stop_byte(s);
            if (stop != SYNTAX_ANY_BYTE) {
                for (int byte = 0; byte < 256; ++byte) {
                    if (byte == stop) continue;
                    syntax_state moved = s;
                    const char other = static_cast<char>(byte);
                    follow_syntax(moved, &other, 1);
                    ASSERT_TRUE(same_place(moved, s)) << t.utf8 << ": byte " << byte << " moved the place";
                }
            }
            follow_syntax(s, &c, 1);
        }
    }
}

// The settling walk follows its first byte, then on while any byte may move
// the place, and ends where it stands as the byte-by-byte tracker would.
TEST_F(bytes_by_place, the_settling_walk_stops_where_the_place_settles) {
    for (const text_case& t : texts) {
        const std::string in = in_codepage(t.utf8, CODEPAGE_1251);
        syntax_state s = start_syntax(t.family);
        for (std::size_t at = 0; at < in.size(); ++at) {
            syntax_state walked = s;
            const int rest = static_cast<int>(in.size() - at);
            const int followed = follow_syntax_until_settled(walked, in.data() + at, rest);
            ASSERT_GE(followed, 1);
            syntax_state stepped = s;
            for (int k = 0; k < followed; ++k) {
                if (k > 0 && t.family == FAMILY_HTML) {
                    ASSERT_EQ(syntax_stop_byte(stepped), SYNTAX_ANY_BYTE) << t.utf8 << " at " << at << " + " << k;
                }
                follow_syntax(stepped, in.data() + at + k, 1);
            }
            EXPECT_TRUE(same_place(walked, stepped)) << t.utf8 << " at " << at;
            if (followed < rest) {
                EXPECT_NE(syntax_stop_byte(walked), SYNTAX_ANY_BYTE) << t.utf8 << " at " << at;
            }
            follow_syntax(s, in.data() + at, 1);
        }
    }
}

}  // namespace
