// Charset declarations the cycle reads besides the five name patterns: the
// labels browsers know, and charsets valtro does not know, whose text
// passes untouched with its declarations.
#include <gtest/gtest.h>

#include <string>

#include "codepage/codepage.h"
#include "tests/stream/stream_harness.h"

namespace {

// Each test builds a response with counted, passes it through relay_whole and compares the output
// with the exact bytes expected. Where the deciding declaration names a known page, the text must
// come out in KOI8; where it names none, the text keeps its bytes. Settings in s_ and options are
// changed before the relay call they affect, and the last test reads the log after its call.
const char* const SAMPLE = "Съешь же ещё этих мягких французских булок, да выпей чаю. ";

// Content-Length is the body's size in bytes. Expected answers are built here too, so comparing
// them also checks the length the relay sends.
std::string counted(const std::string& content_type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string meta_tag(const std::string& charset) {
    return "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + charset + "\">";
}

// The parameter is a cut mode, applied to the Content-Type line and the META tag alike.
class charset_detection_test : public cycle_test<1>, public testing::WithParamInterface<int> {};

// Every cut mode leaves an untranslated declaration and its text alone.
TEST_P(charset_detection_test, untranslated_charsets_pass_with_their_declarations) {
    s_.mime_cut_mode = GetParam();
    s_.meta_cut_mode = GetParam();
    struct pass_case {
        const char* what;
        std::string response;
    };
    // Each body has bytes above 0x7F, because plain ASCII would look the same even if it had been
    // translated.
    const pass_case cases[] = {
        {"iso-8859-1", counted("text/html; charset=iso-8859-1", "caf\xE9 \xC0\xE0")},
        {"shift_jis", counted("text/html; charset=shift_jis", "\x82\xA0\x82\xA2")},
        {"unknown in a META tag", counted("text/html", meta_tag("x-unknown") + "\xC0\xE0\xF1")},
    };
    for (const pass_case& c : cases) {
        EXPECT_EQ(relay_whole(c.response).output, c.response) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(cut_modes, charset_detection_test, testing::Values(-1, 0, 1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                             // GoogleTest allows no minus sign in a test name, so the mode is
                             // shifted by one: -1 becomes mode_0 and 2 becomes mode_3.
                             return "mode_" + std::to_string(info.param + 1);
                         });

using label_detection_test = cycle_test<1>;

TEST_F(label_detection_test, labels_choose_the_page_and_are_renamed_in_mode_1) {
    s_.mime_cut_mode = 1;
    struct label_case {
        const char* label;
        int codepage;
    };
    // Windows-1251 shows that letter case is ignored. The koi8-u text is already in the expected
    // page, so there only the label changes.
    const label_case cases[] = {
        {"x-cp1251", CODEPAGE_1251},        {"866", CODEPAGE_866},     {"csisolatincyrillic", CODEPAGE_ISO88595},
        {"iso_8859-5", CODEPAGE_ISO88595},  {"koi8-u", CODEPAGE_KOI8}, {"x-mac-cyrillic", CODEPAGE_USER},
        {"Windows-1251", CODEPAGE_1251},
    };
    for (const label_case& c : cases) {
        // The sample is encoded in the page the label should choose, so picking another page would
        // garble the output.
        const std::string body = in_codepage(SAMPLE, c.codepage);
        const auto out = relay_whole(counted(std::string("text/html; charset=") + c.label, body));
        EXPECT_EQ(out.output, counted("text/html; charset=koi8-r", in_codepage(SAMPLE, CODEPAGE_KOI8))) << c.label;
    }
}

TEST_F(label_detection_test, the_configured_label_names_the_user_page) {
    options.UserCharset = "x-my-page";
    const std::string body = in_codepage(SAMPLE, CODEPAGE_USER);
    const auto out = relay_whole(counted("text/html; charset=X-My-Page", body));
    // The cut mode is not set to 1 here, and the charset parameter is expected to go rather than
    // be renamed.
    EXPECT_EQ(out.output, counted("text/html", in_codepage(SAMPLE, CODEPAGE_KOI8)));
    // The shipped default names nothing now, so that page passes as it is.
    const std::string mac = counted("text/html; charset=x-mac-cyrillic", body);
    EXPECT_EQ(relay_whole(mac).output, mac);
}

TEST_F(label_detection_test, meta_naming_a_page_wins_over_an_untranslated_header_by_order) {
    // Order 4: the META tag's page wins over the header's.
    const std::string body = meta_tag("cp866") + in_codepage(SAMPLE, CODEPAGE_866);
    const auto out = relay_whole(counted("text/html; charset=iso-8859-1", body));
    // The META tag is gone from the expected body and Content-Length covers the text alone, while
    // the header keeps its iso-8859-1 label.
    EXPECT_EQ(out.output, counted("text/html; charset=iso-8859-1", in_codepage(SAMPLE, CODEPAGE_KOI8)));
    // Order 3: the header's declaration decides, so nothing is translated.
    s_.search_order = 3;
    const std::string response = counted("text/html; charset=iso-8859-1", body);
    const auto kept = relay_whole(response);
    // Counting back from the end finds the text after the META tag whatever the head's length: the
    // body's size back, then forward over the tag. This relies on the body keeping its size.
    EXPECT_EQ(kept.output.substr(kept.output.size() - body.size() + meta_tag("cp866").size()),
              in_codepage(SAMPLE, CODEPAGE_866));
}

TEST_F(label_detection_test, untranslated_text_is_logged) {
    // Called only to take out earlier messages, which could otherwise satisfy the search below.
    take_log_messages();
    relay_whole(counted("text/html; charset=iso-8859-1", SAMPLE));
    bool logged = false;
    for (const std::string& m : take_log_messages()) {
        // A substring search, so the message may carry other text around this part.
        logged = logged || m.find(" : Text file . Charset not translated, passed unchanged .") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

}  // namespace
