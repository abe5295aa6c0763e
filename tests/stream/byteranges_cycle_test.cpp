// Several ranges of one page in a multipart/byteranges answer: on a pair
// of single-byte pages translated in place each part's bytes are the
// whole page's translated bytes at that range, with the server's
// boundaries and part heads whose charset label is rewritten as the
// Content-Type line's would be, in as many bytes; where the page's length
// would change the answer passes as it came, logged once.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "codepage/codepage.h"
#include "control/settings.h"
#include "tests/stream/stream_harness.h"

namespace {

// № is one KOI-8 lacks.
const std::string PAGE = "Съешь же ещё этих мягких французских булок, да выпей чаю. Ёлка, № 5, <b>ещё</b> ";
const std::string BOUNDARY = "00000000000000000042";
const std::vector<std::pair<std::size_t, std::size_t>> RANGES = {{0, 9}, {20, 29}, {60, 75}};

// The multipart body of RANGES of whole, each part typed as given.
std::string parts_of(const std::string& whole, const std::string& part_type) {
    std::string body;
    for (const auto& [first, last] : RANGES) {
        body += "\r\n--" + BOUNDARY + "\r\nContent-Type: " + part_type + "\r\nContent-Range: bytes " +
                std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(whole.size()) +
                "\r\n\r\n" + whole.substr(first, last - first + 1);
    }
    return body + "\r\n--" + BOUNDARY + "--\r\n";
}

std::string answer_of(const std::string& body) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" + BOUNDARY +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The Content-Type line's cut modes.
constexpr int CUT_PARAMETER = 2;  // the default: the charset parameter goes
constexpr int REPLACE_NAME = 1;
constexpr int KEEP = -1;

struct ranges_case {
    const char* name;
    std::string part_type;
    int server_page;     // the page the server's bytes are in
    int client_page;
    bool lossless;       // LosslessSingleByte
    bool translated;     // false: the answer passes as it came, logged once
    int cut_mode = CUT_PARAMETER;
    std::string relayed_part_type = part_type;  // the part heads' Content-Type as relayed
};

std::string blanks(std::size_t n) { return std::string(n, ' '); }

const ranges_case CASES[] = {
    {"plain_text_in_place", "text/plain; charset=windows-1251", CODEPAGE_1251, CODEPAGE_KOI8, false, true,
     CUT_PARAMETER, "text/plain" + blanks(22)},
    {"html_in_place", "text/html; charset=windows-1251", CODEPAGE_1251, CODEPAGE_KOI8, false, true, CUT_PARAMETER,
     "text/html" + blanks(22)},
    {"page_by_the_part_head", "text/html; charset=iso-8859-5", CODEPAGE_ISO88595, CODEPAGE_KOI8, false, true,
     CUT_PARAMETER, "text/html" + blanks(20)},
    {"server_default_page", "text/plain", CODEPAGE_1251, CODEPAGE_866, false, true},
    {"utf8_server_page", "text/html; charset=utf-8", CODEPAGE_UTF8, CODEPAGE_KOI8, false, false},
    {"utf8_client_page", "text/html; charset=windows-1251", CODEPAGE_1251, CODEPAGE_UTF8, false, false},
    // Converting would move the server's offsets: a range is translated in place.
    {"lossless_ranges_in_place", "text/html; charset=windows-1251", CODEPAGE_1251, CODEPAGE_KOI8, true, true,
     CUT_PARAMETER, "text/html" + blanks(22)},
    {"renamed", "text/html; charset=windows-1251", CODEPAGE_1251, CODEPAGE_KOI8, false, true, REPLACE_NAME,
     "text/html; charset=koi8-r" + blanks(6)},
    {"renamed_in_quotes", "text/html; charset=\"windows-1251\"", CODEPAGE_1251, CODEPAGE_866, false, true,
     REPLACE_NAME, "text/html; charset=\"cp866\"" + blanks(7)},
    // ";charset=windows-1251" would not fit.
    {"longer_name_blanked", "text/html;charset=iso-8859-5", CODEPAGE_ISO88595, CODEPAGE_1251, false, true,
     REPLACE_NAME, "text/html" + blanks(19)},
    {"labels_kept", "text/html; charset=windows-1251", CODEPAGE_1251, CODEPAGE_KOI8, false, true, KEEP},
};

class byteranges_cycle_test : public cycle_test<RESPONSE_DIRECTION> {
protected:
    void TearDown() override {
        options.LosslessSingleByte = 0;
        s_.mime_cut_mode = CUT_PARAMETER;
    }

    std::string relay_case(const ranges_case& r, const std::vector<std::string>& chunks) {
        s_.to_codepage = r.client_page;
        s_.mime_cut_mode = r.cut_mode;
        build_tables(s_);
        options.LosslessSingleByte = r.lossless ? 1 : 0;
        take_log_messages();
        return relay(chunks).output;
    }
};

std::size_t count_of(const std::vector<std::string>& messages, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& m : messages) n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
}

TEST_F(byteranges_cycle_test, parts_are_the_whole_pages_bytes_or_pass_as_they_came) {
    for (const ranges_case& r : CASES) {
        SCOPED_TRACE(r.name);
        const std::string page = r.server_page == CODEPAGE_UTF8 ? PAGE : in_codepage(PAGE, r.server_page);
        ASSERT_GT(page.size(), RANGES.back().second);
        const std::string response = answer_of(parts_of(page, r.part_type));
        // The head and the first part's head arrive together; the rest in
        // small pieces.
        const std::size_t first_part_end = response.find("\r\n\r\n", response.find("\r\n\r\n") + 4) + 4;
        std::vector<std::string> chunks{response.substr(0, first_part_end)};
        for (const std::string& piece : split_every(response.substr(first_part_end), 7)) chunks.push_back(piece);

        const std::string out = relay_case(r, chunks);
        const std::vector<std::string> logged = take_log_messages();
        if (r.translated) {
            // The same page relayed whole and in place, as a 200 of the part's type.
            const std::string whole = "HTTP/1.1 200 OK\r\nContent-Type: " + r.part_type +
                                      "\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
            ranges_case in_place = r;
            in_place.lossless = false;
            const std::string relayed = relay_case(in_place, {whole});
            const std::string translated = relayed.substr(relayed.find("\r\n\r\n") + 4);
            ASSERT_EQ(translated.size(), page.size());
            ASSERT_NE(translated, page);
            EXPECT_EQ(out, answer_of(parts_of(translated, r.relayed_part_type)));
        } else {
            EXPECT_EQ(out, response);
            EXPECT_EQ(count_of(logged, "Partial content . Passed unconverted ."), 1U);
        }
    }
}

// Parts that are not text, and a body whose first part head is not at
// hand when its head is read, pass as they came.
TEST_F(byteranges_cycle_test, parts_that_are_not_known_text_pass) {
    const ranges_case r{"image", "image/png", CODEPAGE_1251, CODEPAGE_KOI8, false, false};
    const std::string page = in_codepage(PAGE, CODEPAGE_1251);
    const std::string image = answer_of(parts_of(page, r.part_type));
    EXPECT_EQ(relay_case(r, {image}), image);

    const std::string text = answer_of(parts_of(page, "text/plain; charset=windows-1251"));
    const std::size_t head_end = text.find("\r\n\r\n") + 4;
    EXPECT_EQ(relay_case(r, {text.substr(0, head_end), text.substr(head_end)}), text);
    EXPECT_EQ(count_of(take_log_messages(), "Multiple ranges without a part head at hand"), 1U);
}

}  // namespace
