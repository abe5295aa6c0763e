// Characters the client's page lacks, written by where they stand in the
// page: a table of places followed by the syntax tracker, and whole UTF-8
// bodies converted for a KOI-8 client through the receive cycle, each
// split at every offset so the place is carried across blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "control/settings.h"
#include "stream/text_syntax.h"
#include "tests/stream/client_view.h"
#include "tests/stream/stream_harness.h"
#include "tests/support/iconv_text.h"

namespace {

// Checks how a character missing from the client's page is written, in three layers. First the
// tracker alone reads a text and must name the place where it stops; then each place is paired
// with a configured mode to give the way of writing. Last, whole responses go through the receive
// cycle to a KOI8-R client, and the body is compared with an expected text converted separately.
struct place_case {
    text_family family;
    const char* before;  // the text up to the character
    syntax_place place;
};

TEST(text_syntax, the_place_after_a_text) {
    const place_case cases[] = {
        {FAMILY_HTML, "<p title=\"", PLACE_MARKUP},
        {FAMILY_HTML, "<script>var a = '", PLACE_SCRIPT_STRING},
        {FAMILY_HTML, "<SCRIPT type=\"module\">var a = \"x\\\"", PLACE_SCRIPT_STRING},
        {FAMILY_HTML, "<script>var a = `", PLACE_SCRIPT_TEMPLATE},
        {FAMILY_HTML, "<script>// ", PLACE_LINE_COMMENT},
        {FAMILY_HTML, "<script>/* a */ ", PLACE_SCRIPT_CODE},
        {FAMILY_HTML, "<script>/*/ ", PLACE_BLOCK_COMMENT},
        {FAMILY_HTML, "<script>var a = 'x';</script><p>", PLACE_MARKUP},
        {FAMILY_HTML, "<script>var a = '</script>", PLACE_MARKUP},
        {FAMILY_HTML, "<scripts>'", PLACE_MARKUP},
        {FAMILY_HTML, "<style>p::after { content: \"", PLACE_STYLE},
        {FAMILY_HTML, "<style>p{}</style >", PLACE_MARKUP},
        {FAMILY_XML, "<a b='", PLACE_MARKUP},
        {FAMILY_SCRIPT, "x = 1; y = \"", PLACE_SCRIPT_STRING},
        {FAMILY_SCRIPT, "x = 'a\nb", PLACE_SCRIPT_CODE},
        {FAMILY_SCRIPT, "// '\n", PLACE_SCRIPT_CODE},
        {FAMILY_CSS, "a { content: '", PLACE_STYLE},
        {FAMILY_OTHER, "<script>'", PLACE_PLAIN},
    };
    for (const place_case& c : cases) {
        // The family sets the starting rules: in FAMILY_OTHER a script tag is mere text, and the
        // place stays plain.
        syntax_state s = start_syntax(c.family);
        const std::string text = c.before;
        follow_syntax(s, text.data(), static_cast<int>(text.size()));
        EXPECT_EQ(s.place, c.place) << c.before;
    }
}

TEST(text_syntax, what_a_place_writes_by_mode) {
    // The two mode columns are the results when the settings ask for LACKING_ENTITY and for
    // LACKING_STANDIN.
    struct mode_case {
        syntax_place place;
        lacking_mode entity;
        lacking_mode standin;
    };
    const mode_case cases[] = {
        {PLACE_MARKUP, LACKING_ENTITY, LACKING_SAFE_STANDIN},
        {PLACE_SCRIPT_STRING, LACKING_SCRIPT_ESCAPE, LACKING_SAFE_STANDIN},
        {PLACE_SCRIPT_TEMPLATE, LACKING_SCRIPT_ESCAPE, LACKING_SAFE_STANDIN},
        {PLACE_SCRIPT_CODE, LACKING_SAFE_STANDIN, LACKING_SAFE_STANDIN},
        {PLACE_LINE_COMMENT, LACKING_SAFE_STANDIN, LACKING_SAFE_STANDIN},
        {PLACE_STYLE, LACKING_CSS_ESCAPE, LACKING_SAFE_STANDIN},
        {PLACE_PLAIN, LACKING_STANDIN, LACKING_STANDIN},
    };
    for (const mode_case& c : cases) {
        syntax_state s;
        s.place = c.place;
        EXPECT_EQ(lacking_at(s, LACKING_ENTITY), c.entity) << c.place;
        EXPECT_EQ(lacking_at(s, LACKING_STANDIN), c.standin) << c.place;
        // The question mark mode is the same at each place listed, so the place must not alter it.
        EXPECT_EQ(lacking_at(s, LACKING_QUESTION), LACKING_QUESTION) << c.place;
    }
}

// The length counts UTF-8 bytes, not letters: «ок» adds 8.
std::string counted(const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string koi8(const std::string& utf8) { return iconv_convert(utf8, "UTF-8", "KOI8-R"); }

class lacking_places : public cycle_test<RESPONSE_DIRECTION> {
protected:
    void SetUp() override {
        cycle_test::SetUp();
        s_.to_codepage = CODEPAGE_KOI8;
        s_.mime_cut_mode = -1;
        s_.meta_cut_mode = -1;
        // The tables are built from the settings, so this has to follow the change of the client's
        // page.
        build_tables(s_);
    }

    // The body the client gets, for every split of the response in two.
    void expect_body(const std::string& type, const std::string& body, const std::string& expected) {
        const std::string response = counted(type, body);
        // Cuts fall at 1, 8, 15 and so on. The step is odd, so cuts alternate between even and odd
        // offsets and some land inside two-byte letters.
        for (std::size_t split = 1; split < response.size(); split += 7) {
            scripted_cycle cycle(RESPONSE_DIRECTION, s_);
            const client_view v = read_response(cycle.run(split_at(response, {split})).output);
            ASSERT_TRUE(v.complete) << split;
            ASSERT_EQ(v.body, koi8(expected)) << type << " split at " << split;
        }
    }
};

TEST_F(lacking_places, every_family_writes_lacking_characters_as_its_syntax_allows) {
    struct body_case {
        const char* type;
        const char* body;
        const char* expected;
    };
    // The number is the same in each spelling: « is 171 in a reference and 00AB in an escape. The
    // space after a CSS escape belongs to it and ends it, since a hex digit standing next would
    // otherwise be read as part of the number.
    const body_case cases[] = {
        {"text/html", "<img alt=\"Плакат «Да!»\" title='’'><p>«x»</p>",
         "<img alt=\"Плакат &#171;Да!&#187;\" title='&#8217;'><p>&#171;x&#187;</p>"},
        {"text/html", "<script>var s = \"«растут»\", t = `’`; // «\n</script><p>«</p>",
         "<script>var s = \"\\u00ABрастут\\u00BB\", t = `\\u2019`; // ?\n</script><p>&#171;</p>"},
        {"text/html", "<style>p::after { content: \"«Раздел»\"; }</style>",
         "<style>p::after { content: \"\\00AB Раздел\\00BB \"; }</style>"},
        {"application/javascript", "alert('«ок»'); /* « */ x = 1 « 2;",
         "alert('\\u00ABок\\u00BB'); /* ? */ x = 1 ? 2;"},
        {"text/css", "a::before { content: '’'; }", "a::before { content: '\\2019 '; }"},
        {"application/xml", "<a b=\"«\">«</a>", "<a b=\"&#171;\">&#171;</a>"},
        {"text/plain", "«Да» — ’", "\"Да\" - '"},
    };
    for (const body_case& c : cases) expect_body(c.type, c.body, c.expected);
}

TEST_F(lacking_places, stand_ins_in_markup_and_code_never_make_syntax) {
    s_.lacking_mode = LACKING_STANDIN;
    expect_body("text/html", "<p title=\"«№»\">«</p><script>'’'</script>", "<p title=\"?N?\">?</p><script>'?'</script>");
    expect_body("text/plain", "«№»", "\"N\"");
}

}  // namespace
