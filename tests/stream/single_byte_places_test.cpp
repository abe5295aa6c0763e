// Text between two single-byte pages whose client page lacks some of the
// server's characters: the plan's choice of path, and whole CP 1251 bodies
// for a KOI-8 client through the receive cycle, split at many offsets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "control/settings.h"
#include "stream/response/body_plan.h"
#include "tests/stream/client_view.h"
#include "tests/stream/stream_harness.h"
#include "tests/support/iconv_text.h"

namespace {

TEST(body_plan, single_byte_pairs_convert_only_what_the_client_page_lacks_in_text_with_syntax) {
    struct plan_case {
        int from;
        int to;
        text_family family;
        bool coded;
        bool links;
        bool lacks;
        lacking_mode lacking;
        body_treatment expected;
    };
    const plan_case cases[] = {
        {CODEPAGE_1251, CODEPAGE_KOI8, FAMILY_HTML, false, false, true, LACKING_ENTITY, BODY_CONVERTED},
        {CODEPAGE_1251, CODEPAGE_KOI8, FAMILY_XML, false, false, true, LACKING_ENTITY, BODY_CONVERTED},
        {CODEPAGE_1251, CODEPAGE_KOI8, FAMILY_CSS, false, false, true, LACKING_ENTITY, BODY_CONVERTED},
        {CODEPAGE_1251, CODEPAGE_KOI8, FAMILY_SCRIPT, false, false, true, LACKING_ENTITY, BODY_CONVERTED},
        // Plain text has no escape: its stand-ins keep the length.
        {CODEPAGE_1251, CODEPAGE_KOI8, FAMILY_OTHER, false, false, true, LACKING_ENTITY, BODY_TRANSLATED},
        // Stand-ins chosen by configuration keep the length.
        {CODEPAGE_1251, CODEPAGE_KOI8, FAMILY_HTML, false, false, true, LACKING_STANDIN, BODY_TRANSLATED},
        {CODEPAGE_1251, CODEPAGE_KOI8, FAMILY_HTML, false, false, true, LACKING_QUESTION, BODY_TRANSLATED},
        // Nothing lacking: the fast path.
        {CODEPAGE_1251, CODEPAGE_KOI8, FAMILY_HTML, false, false, false, LACKING_ENTITY, BODY_TRANSLATED},
        {CODEPAGE_1251, CODEPAGE_1251, FAMILY_HTML, false, false, true, LACKING_ENTITY, BODY_TRANSLATED},
        // What converted before still does.
        {CODEPAGE_1251, CODEPAGE_KOI8, FAMILY_OTHER, true, false, true, LACKING_STANDIN, BODY_CONVERTED},
        {CODEPAGE_1251, CODEPAGE_KOI8, FAMILY_OTHER, false, true, false, LACKING_STANDIN, BODY_CONVERTED},
        {CODEPAGE_UTF8, CODEPAGE_KOI8, FAMILY_OTHER, false, false, false, LACKING_STANDIN, BODY_CONVERTED},
        {CODEPAGE_1251, CODEPAGE_1251, FAMILY_HTML, true, false, true, LACKING_ENTITY, BODY_PASSED},
    };
    for (const plan_case& c : cases) {
        body_plan plan;
        plan.family = c.family;
        plan.from_page = c.from;
        plan.to_page = c.to;
        plan.links = c.links;
        EXPECT_EQ(treatment_for(plan, c.coded, c.lacks, c.lacking), c.expected)
            << c.from << " -> " << c.to << " family " << c.family << " lacking mode " << c.lacking;
    }
}

std::string cp1251_response(const std::string& type, const std::string& utf8_body) {
    const std::string body = iconv_convert(utf8_body, "UTF-8", "CP1251");
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "; charset=windows-1251\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string koi8(const std::string& utf8) { return iconv_convert(utf8, "UTF-8", "KOI8-R"); }

class single_byte_places : public cycle_test<RESPONSE_DIRECTION> {
protected:
    void SetUp() override {
        cycle_test::SetUp();
        s_.to_codepage = CODEPAGE_KOI8;
        s_.mime_cut_mode = -1;
        s_.meta_cut_mode = -1;
        build_tables(s_);
    }

    // The body the client gets for every split of the response in two;
    // chunked: re-framed, else its length kept.
    void expect_body(const std::string& type, const std::string& body, const std::string& expected, bool chunked) {
        const std::string response = cp1251_response(type, body);
        for (std::size_t split = 1; split < response.size(); split += 5) {
            scripted_cycle cycle(RESPONSE_DIRECTION, s_);
            const client_view v = read_response(cycle.run(split_at(response, {split})).output);
            ASSERT_EQ(v.body, koi8(expected)) << type << " split at " << split;
            ASSERT_EQ(v.chunked, chunked) << type << " split at " << split;
            if (!chunked) {
                ASSERT_NE(v.head.find("Content-Length: " + std::to_string(v.body.size())), std::string::npos);
            }
        }
    }
};

TEST_F(single_byte_places, lacking_characters_are_written_by_their_place_as_from_utf8) {
    struct body_case {
        const char* type;
        const char* body;
        const char* expected;
    };
    const body_case cases[] = {
        {"text/html", "<img alt=\"Плакат «Трамваю — да!»\" title='’'><input value=\"«Поиск»\"><p>№ 5</p>",
         "<img alt=\"Плакат &#171;Трамваю &#8212; да!&#187;\" title='&#8217;'><input value=\"&#171;Поиск&#187;\">"
         "<p>&#8470; 5</p>"},
        {"text/html", "<script>var s = \"«растут»\", t = `’`; // «\n</script><p>«</p>",
         "<script>var s = \"\\u00ABрастут\\u00BB\", t = `\\u2019`; // ?\n</script><p>&#171;</p>"},
        {"text/html", "<style>p::after { content: \"«Раздел»\"; }</style>",
         "<style>p::after { content: \"\\00AB Раздел\\00BB \"; }</style>"},
        {"application/javascript", "alert('«ок»'); /* « */ x = 1 « 2;",
         "alert('\\u00ABок\\u00BB'); /* ? */ x = 1 ? 2;"},
        {"text/css", "a::before { content: '’'; }", "a::before { content: '\\2019 '; }"},
        {"application/xml", "<a b=\"«\">«</a>", "<a b=\"&#171;\">&#171;</a>"},
    };
    for (const body_case& c : cases) expect_body(c.type, c.body, c.expected, true);
}

// A body that is whole in hand when its plan is made (a short one always
// is: the relay waits for its declarations) can be seen to hold nothing the
// client's page lacks, and keeps its length.
TEST_F(single_byte_places, a_whole_body_without_lacking_characters_keeps_its_length) {
    struct whole_case {
        const char* type;
        const char* body;
        const char* expected;
        bool converted;
    };
    const whole_case cases[] = {
        // Characters both pages have, © among them, map exactly.
        {"text/html", "<p>© 2024 Ёлка</p>", "<p>© 2024 Ёлка</p>", false},
        {"text/css", "a::before { content: 'Ёж'; }", "a::before { content: 'Ёж'; }", false},
        {"application/javascript", "s = 'щи';", "s = 'щи';", false},
        {"text/html", "", "", false},
        // One lacking character anywhere converts the whole body.
        {"text/html", "<p>Ёлка</p><p>«</p>", "<p>Ёлка</p><p>&#171;</p>", true},
        {"text/css", "a { b: 'Ёж' } p { c: '—' }", "a { b: 'Ёж' } p { c: '\\2014 ' }", true},
    };
    for (const whole_case& c : cases) expect_body(c.type, c.body, c.expected, c.converted);
}

// A body still on its way when the plan is made may hold a lacking
// character further on: it is converted even when it holds none. What the
// socket already holds of it is taken before the plan is made, so a body
// that came whole with its head is whole in hand however little room the
// first receive had.
TEST_F(single_byte_places, a_body_not_yet_whole_is_converted) {
    // Longer than the wait for declarations, shorter than one receive; and
    // longer than a receive of the head.
    std::string text = "<p>";
    while (text.size() < 4600) text += "Ёлка. ";  // 6 of its 10 bytes in CP 1251
    text += "</p>";
    std::string long_text = text;
    while (long_text.size() < 20000) long_text += text;
    const std::string response = cp1251_response("text/html", text);
    const std::string long_response = cp1251_response("text/html", long_text);
    const std::size_t head_size = response.find("\r\n\r\n") + 4;
    struct arrival {
        const std::string& text;
        const std::string& response;
        std::vector<std::size_t> sizes;
        bool converted;
    };
    const arrival arrivals[] = {
        {text, response, {response.size()}, false},
        {text, response, {head_size + 10, 2600}, true},
        {text, response, {head_size, 2700, 100}, true},
        {long_text, long_response, {long_response.size()}, false},
        {long_text, long_response, {head_size + 10, 8000}, true},
    };
    for (const arrival& a : arrivals) {
        SCOPED_TRACE(std::to_string(a.text.size()) + " bytes in " + std::to_string(a.sizes.size()) + " writes");
        scripted_cycle cycle(RESPONSE_DIRECTION, s_);
        const client_view v = read_response(cycle.run(split_at(a.response, a.sizes)).output);
        EXPECT_EQ(v.body, koi8(a.text));
        EXPECT_EQ(v.chunked, a.converted);
        EXPECT_EQ(v.head.find("Content-Length: ") != std::string::npos, !a.converted);
    }
}

// Long runs of letters and quotes, which the expansion writes many bytes
// at a time: every split of the response in two gives the same body.
TEST_F(single_byte_places, long_runs_split_anywhere_are_written_by_their_place) {
    std::string body = "<html><body>";
    std::string expected = body;
    for (int i = 0; i < 4; ++i) {
        body += "<p title=\"«Трамваю — да!» сказал он, и № 5 поехал «быстрее»\">«вчера» — вот и всё, "
                "Съешь же ещё этих мягких французских булок</p>\n";
        expected += "<p title=\"&#171;Трамваю &#8212; да!&#187; сказал он, и &#8470; 5 поехал &#171;быстрее&#187;\">"
                    "&#171;вчера&#187; &#8212; вот и всё, Съешь же ещё этих мягких французских булок</p>\n";
    }
    body += "<script>var s = \"«растут» — № 5 и ещё много букв подряд\"; // «\n</script>"
            "<style>p::after { content: \"«Раздел» — длинный текст стиля\"; }</style><p>«конец»</p>";
    expected += "<script>var s = \"\\u00ABрастут\\u00BB \\u2014 \\u2116 5 и ещё много букв подряд\"; // ?\n</script>"
                "<style>p::after { content: \"\\00AB Раздел\\00BB  \\2014  длинный текст стиля\"; }</style>"
                "<p>&#171;конец&#187;</p>";
    const std::string response = cp1251_response("text/html", body);
    for (std::size_t split = 1; split < response.size(); ++split) {
        scripted_cycle cycle(RESPONSE_DIRECTION, s_);
        ASSERT_EQ(read_response(cycle.run(split_at(response, {split})).output).body, koi8(expected))
            << "split at " << split;
    }
}

TEST_F(single_byte_places, plain_text_keeps_its_length_and_its_stand_ins) {
    expect_body("text/plain", "«Да» — ’ №", "\"Да\" - ' N", false);
}

// Without the option the text with syntax stays in place, its stand-ins
// never syntax.
TEST_F(single_byte_places, without_lossless_single_byte_markup_keeps_its_length) {
    options.LosslessSingleByte = 0;
    expect_body("text/html", "<img alt=\"«Да» — ’\">", "<img alt=\"?Да? - ?\">", false);
}

TEST_F(single_byte_places, configured_stand_ins_keep_the_length_and_never_make_syntax) {
    for (const lacking_mode mode : {LACKING_STANDIN, LACKING_QUESTION}) {
        s_.lacking_mode = mode;
        expect_body("text/html", "<p title=\"«№»\">«</p><script>'’' + \"„\"</script>",
                    "<p title=\"?N?\">?</p><script>'?' + \"?\"</script>", false);
        expect_body("text/css", "a::before { content: '’\\\\'; }", "a::before { content: '?\\\\'; }", false);
        expect_body("text/plain", "«№»", "\"N\"", false);
    }
}

}  // namespace
