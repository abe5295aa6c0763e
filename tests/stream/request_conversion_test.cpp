// Requests converted into the server's page through the receive cycle:
// escapes and bytes with UTF-8 on either side, UTF-8 escapes a single-byte
// client sends back as they came, entities in forms, corrected Content-Length, the form size
// limit, the Accept-Encoding offer, and splits at every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "stream/request/request_conversion.h"
#include "tests/stream/stream_harness.h"

namespace {

// Sends whole requests through the request side of the receive cycle and compares the bytes that
// come out with the request the server should get. A test first picks the client's and the
// server's code page with use_pages, builds its text with form() or get(), and relays it whole, in
// pieces or split at each position. Since form() computes Content-Length from the body it is
// given, an expected text built with it also checks the corrected length. Tables, options and
// settings must be in place before the relay starts.
class request_conversion_test : public cycle_test<REQUEST_DIRECTION> {
protected:
    void SetUp() override {
        cycle_test::SetUp();
        ASSERT_TRUE(build_unicode_pages(codepage_data));
        // Host lines in the expected texts stay as the client wrote them.
        options.ReplaceHost = 0;
    }
    // The client's page and the server's, as the response side left it.
    void use_pages(int client, int server) {
        // The names are seen from the response side: a response goes from the server's page to the
        // client's, so for a request to_codepage is the page it is written in and from_codepage
        // the page it must reach.
        s_.to_codepage = client;
        s_.from_codepage = server;
        // Has to follow both assignments, because the tables are built from the pages that s_
        // holds at this moment.
        build_tables(s_);
    }
};

std::string form(const std::string& target, const std::string& type, const std::string& body) {
    // The length counts body bytes as sent, so an escape such as %D0 counts as three.
    return "POST " + target + " HTTP/1.1\r\nContent-Type: " + type + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nAccept: */*\r\n\r\n"; }

constexpr const char* URLENCODED = "application/x-www-form-urlencoded";

struct conversion_case {
    const char* name;
    int client;
    int server;
    std::string request;
    // The exact bytes the server must receive, including a Content-Length that fits the converted
    // body.
    std::string expected;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in a failure
// instead of dumping the struct.
void PrintTo(const conversion_case& c, std::ostream* os) { *os << c.name; }

class converted_request_test : public request_conversion_test, public testing::WithParamInterface<conversion_case> {};

TEST_P(converted_request_test, arrives_in_the_servers_page) {
    const conversion_case& c = GetParam();
    use_pages(c.client, c.server);
    // The whole request goes in at once here, so a failure points at the conversion itself; how it
    // copes with block edges is left to the split tests.
    EXPECT_EQ(relay_whole(c.request).output, c.expected);
}

// UTF-8 escapes from a single-byte client are kept as they came, but bytes that merely look like
// UTF-8 are not: for a KOI-8 client and a CP 1251 server %D0%B1 stays, while %C2%A3 becomes
// %E1%B8. A numeric entity becomes a character of the server's page if that page has it, so the
// escaped form of &#1031; shrinks from 13 bytes to %AF, while &#8364; stays for KOI-8. An ASCII
// entity, a hexadecimal one and one without its semicolon are left alone. With a transliterating
// client nothing changes.
INSTANTIATE_TEST_SUITE_P(
    requests, converted_request_test,
    testing::Values(
        // Request lines.
        conversion_case{"cp1251_escape_to_utf8", CODEPAGE_1251, CODEPAGE_UTF8, get("/?q=%E0%e1"), get("/?q=%D0%B0%D0%B1")},
        conversion_case{"utf8_escapes_to_koi8", CODEPAGE_UTF8, CODEPAGE_KOI8, get("/?q=%D0%B0%D0%B1"), get("/?q=%C1%C2")},
        conversion_case{"utf8_path_kept_for_a_koi8_server_with_a_koi8_client", CODEPAGE_KOI8, CODEPAGE_KOI8,
                        get("/%D0%81%D0%B6%D0%B8%D0%BA?x=1"), get("/%D0%81%D0%B6%D0%B8%D0%BA?x=1")},
        conversion_case{"utf8_query_kept_for_a_cp1251_server_with_a_koi8_client", CODEPAGE_KOI8, CODEPAGE_1251,
                        get("/?q=%D0%81%D0%B6"), get("/?q=%D0%81%D0%B6")},
        conversion_case{"browser_utf8_kept_for_a_utf8_server", CODEPAGE_KOI8, CODEPAGE_UTF8, get("/?q=%D0%81%D0%B6"),
                        get("/?q=%D0%81%D0%B6")},
        conversion_case{"single_byte_escapes_stay_single_bytes", CODEPAGE_1251, CODEPAGE_KOI8, get("/?q=%E0%E1&r=%C0"),
                        get("/?q=%C1%C2&r=%E1")},
        conversion_case{"character_the_server_lacks_keeps_its_escapes", CODEPAGE_UTF8, CODEPAGE_KOI8,
                        get("/?q=%E2%82%AC%D0%B0"), get("/?q=%E2%82%AC%C1")},
        conversion_case{"invalid_utf8_keeps_its_escapes", CODEPAGE_UTF8, CODEPAGE_KOI8, get("/?q=%D0%41%D0"),
                        get("/?q=%D0%41%D0")},
        conversion_case{"a_utf8_link_from_a_koi8_reader_reaches_cp1251_as_it_came", CODEPAGE_KOI8, CODEPAGE_1251,
                        get("/?q=%D0%B1%D1%8E%D0%B4%D0%B6%D0%B5%D1%82"), get("/?q=%D0%B1%D1%8E%D0%B4%D0%B6%D0%B5%D1%82")},
        conversion_case{"utf8_capitals_of_shared_bytes_are_kept", CODEPAGE_KOI8, CODEPAGE_1251,
                        get("/%D0%9A%D0%9E%D0%9C"), get("/%D0%9A%D0%9E%D0%9C")},
        conversion_case{"utf8_latin_with_a_byte_the_map_pairs_is_kept", CODEPAGE_KOI8, CODEPAGE_1251,
                        get("/?q=caf%C3%A9"), get("/?q=caf%C3%A9")},
        conversion_case{"utf8_kept_for_a_utf8_server_beside_a_koi8_escape", CODEPAGE_KOI8, CODEPAGE_UTF8,
                        get("/?q=%D0%B1&r=%C2%A3"), get("/?q=%D0%B1&r=%C2%A3")},
        conversion_case{"an_escape_pair_the_map_made_looking_like_utf8_goes_back", CODEPAGE_KOI8, CODEPAGE_1251,
                        get("/?q=%C2%A3"), get("/?q=%E1%B8")},
        conversion_case{"cp1251_escapes_looking_like_utf8_go_back_to_koi8", CODEPAGE_1251, CODEPAGE_KOI8,
                        get("/?q=%C2%B8"), get("/?q=%F7%A3")},
        conversion_case{"a_utf8_character_is_kept_beside_a_koi8_escape", CODEPAGE_KOI8, CODEPAGE_1251,
                        get("/%D0%81?a=%C1"), get("/%D0%81?a=%E0")},
        conversion_case{"raw_bytes_stay_raw", CODEPAGE_1251, CODEPAGE_UTF8, get("/\xE0\xE1"), get("/\xD0\xB0\xD0\xB1")},
        conversion_case{"raw_utf8_to_cp866", CODEPAGE_UTF8, CODEPAGE_866, get("/\xD0\xB0"), get("/\xA0")},
        conversion_case{"entity_in_a_get_form_query", CODEPAGE_KOI8, CODEPAGE_1251, get("/?q=%26%231031%3B"),
                        get("/?q=%AF")},
        // Form bodies.
        conversion_case{"entity_becomes_the_servers_character", CODEPAGE_KOI8, CODEPAGE_1251,
                        form("/f", URLENCODED, "q=%C1%26%231031%3B"), form("/f", URLENCODED, "q=%E0%AF")},
        conversion_case{"form_to_utf8_grows", CODEPAGE_1251, CODEPAGE_UTF8,
                        form("/f", URLENCODED, "q=%E0+%26%238364%3B"), form("/f", URLENCODED, "q=%D0%B0+%E2%82%AC")},
        conversion_case{"utf8_form_to_koi8_shrinks", CODEPAGE_UTF8, CODEPAGE_KOI8,
                        form("/f", URLENCODED, "a=%D0%B0%D0%B1&b=%26%231025%3B"), form("/f", URLENCODED, "a=%C1%C2&b=%B3")},
        conversion_case{"literal_entity_in_plain_text", CODEPAGE_KOI8, CODEPAGE_1251, form("/f", "text/plain", "q=&#1031;\xC1"),
                        form("/f", "text/plain", "q=\xAF\xE0")},
        conversion_case{"entity_the_server_lacks_stays", CODEPAGE_1251, CODEPAGE_KOI8,
                        form("/f", URLENCODED, "q=%26%238364%3B%E0"), form("/f", URLENCODED, "q=%26%238364%3B%C1")},
        conversion_case{"ascii_entity_is_what_a_user_typed", CODEPAGE_KOI8, CODEPAGE_UTF8,
                        form("/f", "text/plain", "&#60;&#x44F;&#1103"), form("/f", "text/plain", "&#60;&#x44F;&#1103")},
        conversion_case{"pipelined_forms_each_get_their_length", CODEPAGE_UTF8, CODEPAGE_KOI8,
                        form("/1", URLENCODED, "q=%D0%B0") + form("/2", URLENCODED, "q=%D0%B1%D0%B1") + get("/3"),
                        form("/1", URLENCODED, "q=%C1") + form("/2", URLENCODED, "q=%C2%C2") + get("/3")},
        // A transliterating client's requests go on as they came.
        conversion_case{"translit_escapes_and_bytes_stay_for_a_cp1251_server", CODEPAGE_TRANSLIT, CODEPAGE_1251,
                        get("/\xE0?q=%E0%D0%B0"), get("/\xE0?q=%E0%D0%B0")},
        conversion_case{"translit_utf8_escapes_stay_for_a_koi8_server", CODEPAGE_TRANSLIT, CODEPAGE_KOI8,
                        get("/%D0%81%D0%B6?x=%C1"), get("/%D0%81%D0%B6?x=%C1")},
        conversion_case{"translit_form_stays_for_a_utf8_server", CODEPAGE_TRANSLIT, CODEPAGE_UTF8,
                        form("/f", URLENCODED, "q=Shchuka+%D0%B0&r=&#1103;"),
                        form("/f", URLENCODED, "q=Shchuka+%D0%B0&r=&#1103;")},
        conversion_case{"translit_form_stays_for_a_koi8_server", CODEPAGE_TRANSLIT, CODEPAGE_KOI8,
                        form("/f", URLENCODED, "q=%E0%C1&r=&#1103;"), form("/f", URLENCODED, "q=%E0%C1&r=&#1103;")}),
    [](const testing::TestParamInfo<conversion_case>& info) { return std::string(info.param.name); });

// Each part is judged by its own head. In the field t, E0 becomes D0 B0 and &#1031; becomes D0 87.
// In the part with a filename only the head is converted, E1 to D0 B1, and the content E0 E1 must
// pass as it is. form() then gives the longer body its own Content-Length.
TEST_F(request_conversion_test, multipart_fields_are_converted_and_files_are_not) {
    use_pages(CODEPAGE_1251, CODEPAGE_UTF8);
    const std::string parts = "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n\xE0&#1031;\r\n"
                              "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\xE1\"\r\n\r\n\xE0\xE1\r\n--b--\r\n";
    const std::string converted = "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n\xD0\xB0\xD0\x87\r\n"
                                  "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\xD0\xB1\"\r\n\r\n\xE0\xE1\r\n--b--\r\n";
    const std::string type = "multipart/form-data; boundary=b";
    EXPECT_EQ(relay_whole(form("/m", type, parts)).output, form("/m", type, converted));
}

// A client that sends Expect: 100-continue may hold its body back until the server answers.
// Holding the head until the two announced body bytes arrive would leave both sides waiting, so
// the converted head has to go out without them.
TEST_F(request_conversion_test, a_head_that_waits_for_100_continue_goes_out_alone) {
    use_pages(CODEPAGE_UTF8, CODEPAGE_KOI8);
    scripted_cycle cycle(REQUEST_DIRECTION, s_);
    std::string output;
    cycle.write("POST /%D0%B0 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n");
    int result = RECV_EMPTY;
    // The body is never written, so the loop ends once the cycle has taken the whole head; the
    // limit of ten calls keeps a cycle that makes no progress from hanging the test.
    for (int calls = 0; calls < 10 && cycle.pending() > 0; ++calls) result = cycle.step(output);
    EXPECT_EQ(result, RECV_SEND);
    EXPECT_EQ(output, "POST /%C1 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n");
}

TEST_F(request_conversion_test, a_binary_body_passes_unchanged_with_utf8_on_a_side) {
    use_pages(CODEPAGE_UTF8, CODEPAGE_KOI8);
    // The body holds the same letter both as escapes and as raw bytes, so a conversion of either
    // kind would show.
    const std::string request = form("/u", "application/octet-stream", "%D0%B0\xD0\xB0");
    EXPECT_EQ(relay_whole(request).output, request);
}

TEST_F(request_conversion_test, a_form_beyond_the_limit_passes_unchanged_and_is_logged_once) {
    use_pages(CODEPAGE_UTF8, CODEPAGE_KOI8);
    // Takes out messages left from before, so that the count below covers only these requests.
    take_log_messages();
    // Grows the body by whole escaped characters until it is just past FORM_BODY_HOLD.
    std::string body = "q=";
    while (body.size() <= static_cast<std::size_t>(FORM_BODY_HOLD)) body += "%D0%B0";
    const std::string big = form("/%D0%B0", URLENCODED, body);
    const std::string small = form("/", URLENCODED, "q=%D0%B1");
    // Two oversized forms followed by a small one on the same connection: the limit applies to
    // each body on its own, so the small form is converted again, but the log tells of it only
    // once.
    const cycle_outcome out = relay_whole(big + big + small);
    // The heads are still converted, %D0%B0 to %C1, while Content-Length keeps the size of the
    // untouched body.
    const std::string head = "POST /%C1 HTTP/1.1\r\nContent-Type: " + std::string(URLENCODED) +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    EXPECT_EQ(out.output, head + body + head + body + form("/", URLENCODED, "q=%C2"));
    const std::vector<std::string> log = take_log_messages();
    const auto told = std::count_if(log.begin(), log.end(),
                                    [](const std::string& m) { return m.find("Request body not converted") != std::string::npos; });
    EXPECT_EQ(told, 1);
}

// Between single-byte pages each escape and each raw byte keeps its length, so the body need not
// be held to correct Content-Length and the size limit does not stop the translation.
TEST_F(request_conversion_test, a_single_byte_form_beyond_the_limit_is_translated_in_place) {
    use_pages(CODEPAGE_1251, CODEPAGE_KOI8);
    std::string body = "q=";
    while (body.size() <= static_cast<std::size_t>(FORM_BODY_HOLD)) body += "%E0\xE1";
    // Both units are four bytes long, so the two bodies end at the same size and form() writes the
    // same length for both.
    std::string expected_body = "q=";
    while (expected_body.size() < body.size()) expected_body += "%C1\xC2";
    EXPECT_EQ(relay_whole(form("/", URLENCODED, body)).output, form("/", URLENCODED, expected_body));
}

TEST_F(request_conversion_test, a_chunked_form_with_utf8_passes_unchanged) {
    use_pages(CODEPAGE_UTF8, CODEPAGE_KOI8);
    // The chunk size 4 counts the UTF-8 bytes. In KOI-8 the two letters would take only two bytes
    // and the size line would no longer fit, so the chunked body passes as it came.
    const std::string request = "POST /%D0%B0 HTTP/1.1\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "4\r\n\xD0\xB0\xD0\xB1\r\n0\r\n\r\n";
    std::string expected = request;
    // Replaces the first occurrence, which is in the request line; that part is converted even
    // though the body is not.
    expected.replace(expected.find("%D0%B0"), 6, "%C1");
    EXPECT_EQ(relay_whole(request).output, expected);
}

TEST_F(request_conversion_test, a_head_cut_short_by_the_close_goes_out_converted) {
    use_pages(CODEPAGE_UTF8, CODEPAGE_KOI8);
    // The cut falls between two characters and the head never ends, yet both pieces must be
    // converted when the peer closes.
    EXPECT_EQ(relay({"GET /%D0%B0", "%D0%B1 HT"}).output, "GET /%C1%C2 HT");
    // The head is 88 bytes long, so 90 bytes end right after "q=" of a 14-byte body.
    // Content-Length must stay 14, because the body never came whole and there is no converted
    // size to write.
    EXPECT_EQ(relay({form("/", URLENCODED, "q=%D0%B0%D0%B1").substr(0, 90)}).output,
              form("/", URLENCODED, "q=%D0%B0%D0%B1").substr(0, 90));
}

// Request lines far longer than a block: converted whole, with no piece
// boundary splitting an escape, or, past the hold, passed whole as they
// came and logged so.
std::string repeated(const std::string& unit, std::size_t total) {
    // Appends whole units only, so the result may exceed total by up to one unit less a byte and
    // never ends inside an escape.
    std::string text;
    while (text.size() < total) text += unit;
    return text;
}

TEST_F(request_conversion_test, a_40_kib_request_line_of_utf8_escapes_is_converted_whole) {
    struct long_line_case {
        const char* name;
        int client;
        int server;
        const char* expected_unit;  // what each UTF-8 character of two escapes becomes
    };
    const long_line_case cases[] = {
        {"koi8 client keeps them for a cp1251 server", CODEPAGE_KOI8, CODEPAGE_1251, "%D0%9F"},
        {"utf8 client to a koi8 server", CODEPAGE_UTF8, CODEPAGE_KOI8, "%F0"},
    };
    // 40960 is not a multiple of 6, so this gives 6827 units, or 40962 bytes.
    const std::string escapes = repeated("%D0%9F", 40 * 1024);
    for (const long_line_case& c : cases) {
        SCOPED_TRACE(c.name);
        use_pages(c.client, c.server);
        // Dividing by 6 gives the number of characters, and multiplying by the unit's length makes
        // repeated() produce just as many: 6827 times %F0 is 20481 bytes for KOI-8.
        const std::string expected = get("/?q=" + repeated(c.expected_unit, escapes.size() / 6 * std::strlen(c.expected_unit)));
        // The eight bytes of "GET /?q=" shift the escapes, so pieces of 3072 and 1000 bytes end
        // inside a character. 65536 is more than the whole request and sends it in one piece.
        for (const std::size_t piece : {std::size_t{3072}, std::size_t{1000}, std::size_t{65536}}) {
            EXPECT_EQ(relay(split_every(get("/?q=" + escapes), piece)).output, expected) << "in pieces of " << piece;
        }
    }
}

TEST_F(request_conversion_test, a_request_line_past_the_hold_passes_whole_as_it_came) {
    // Only a head limit above the hold lets such a line in at all.
    options.HeadLimit = 4 * REQUEST_LINE_HOLD;
    // One client page needs UTF-8 decoding and the other is a single-byte page; past the hold both
    // must give up in the same way.
    for (const int client : {CODEPAGE_UTF8, CODEPAGE_1251}) {
        SCOPED_TRACE(client);
        use_pages(client, CODEPAGE_KOI8);
        take_log_messages();
        // The unit mixes a UTF-8 escape pair, a single-byte escape and a raw byte, so with either
        // client page a partial conversion would change some of it.
        const std::string request = get("/?q=" + repeated("%D0%9F%E0\xE0", REQUEST_LINE_HOLD + 100));
        EXPECT_EQ(relay(split_every(request, 3072)).output, request);
        const std::vector<std::string> messages = take_log_messages();
        // The line arrives in many pieces but must be reported once, not once for each piece.
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.find("passed as it came") != std::string::npos; }),
                  1);
    }
}

// Split at every byte: each split must give what the whole request gives,
// and that must be the expected conversion.
struct split_case {
    const char* name;
    int client;
    int server;
    std::string request;
    std::string expected;
};

void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

class split_request_test : public request_conversion_test, public testing::WithParamInterface<split_case> {};

// The outcome must not depend on how the bytes are spread over receives, whether the cut falls in
// an escape, an entity, a field name or a line end.
TEST_P(split_request_test, every_split_gives_the_whole_conversion) {
    const split_case& c = GetParam();
    use_pages(c.client, c.server);
    // Checked first and fatal, so that a wrong conversion is not reported as a fault of the
    // splitting.
    ASSERT_EQ(relay_whole(c.request).output, c.expected);
    // Starts at 1 and stops before the full size, so neither piece is ever empty.
    for (std::size_t at = 1; at < c.request.size(); ++at) {
        ASSERT_EQ(relay({c.request.substr(0, at), c.request.substr(at)}).output, c.expected) << "split at " << at;
    }
}

// A Host line split between receives is not rewritten (see the request
// cycle tests); Accept-Encoding in a held head is, wherever it is split.
const std::string split_head = "Accept-Encoding: gzip, zstd\r\n";
// The coding zstd is dropped together with the comma in front of it.
const std::string split_head_sent = "Accept-Encoding: gzip\r\n";

// The lengths are written out by hand. In the first case the body is 2 bytes for "q=", 6 for the
// letter and 13 for the escaped entity, 21 in all, and becomes "q=%C2%B3" with 8. In the second,
// one raw byte, a 7-byte entity and "!" make 9 and become two UTF-8 characters and "!", which is
// 5. In the last, 3 and 13 bytes shrink from 16 to 6.
INSTANTIATE_TEST_SUITE_P(
    splits, split_request_test,
    testing::Values(
        split_case{"utf8_client_koi8_server", CODEPAGE_UTF8, CODEPAGE_KOI8,
                   "POST /%D0%B0?x=%D0%81 HTTP/1.1\r\n" + split_head +
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 21\r\n\r\nq=%D0%B1%26%231025%3B",
                   "POST /%C1?x=%B3 HTTP/1.1\r\n" + split_head_sent +
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 8\r\n\r\nq=%C2%B3"},
        split_case{"cp1251_client_utf8_server", CODEPAGE_1251, CODEPAGE_UTF8,
                   "POST /\xE0 HTTP/1.1\r\n" + split_head + "Content-Type: text/plain\r\nContent-Length: 9\r\n\r\n\xE1&#1031;!",
                   "POST /\xD0\xB0 HTTP/1.1\r\n" + split_head_sent +
                       "Content-Type: text/plain\r\nContent-Length: 5\r\n\r\n\xD0\xB1\xD0\x87!"},
        split_case{"koi8_client_cp1251_server_utf8_path", CODEPAGE_KOI8, CODEPAGE_1251,
                   "GET /%D0%81%D0%B6?a=%C1 HTTP/1.1\r\n" + split_head + "\r\n",
                   "GET /%D0%81%D0%B6?a=%E0 HTTP/1.1\r\n" + split_head_sent + "\r\n"},
        split_case{"cp1251_client_koi8_server_form", CODEPAGE_1251, CODEPAGE_KOI8,
                   "POST /%E0 HTTP/1.1\r\n" + split_head +
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 16\r\n\r\n%E0%26%231025%3B",
                   "POST /%C1 HTTP/1.1\r\n" + split_head_sent +
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 6\r\n\r\n%C1%B3"}),
    [](const testing::TestParamInfo<split_case>& info) { return std::string(info.param.name); });

struct coding_case {
    const char* name;
    // The text right behind the colon, including any blank or tab, so the cases also check that
    // the leading space is kept.
    std::string offered;
    std::string sent;
};

void PrintTo(const coding_case& c, std::ostream* os) { *os << c.name; }

class accept_encoding_test : public request_conversion_test, public testing::WithParamInterface<coding_case> {};

TEST_P(accept_encoding_test, only_decodable_codings_are_offered_in_either_kind_of_pair) {
    const coding_case& c = GetParam();
    const std::string request = "GET / HTTP/1.1\r\nAccept-Encoding:" + c.offered + "\r\nHost: x\r\n\r\n";
    const std::string expected = "GET / HTTP/1.1\r\nAccept-Encoding:" + c.sent + "\r\nHost: x\r\n\r\n";
    // A single-byte pair and a pair with UTF-8 must treat the field alike, whichever way the rest
    // of the request is converted.
    for (const int client : {CODEPAGE_KOI8, CODEPAGE_UTF8}) {
        use_pages(client, CODEPAGE_1251);
        EXPECT_EQ(relay_whole(request).output, expected) << "client page " << client;
    }
}

// gzip, deflate and br stay, with their order and q values; zstd and compress go. When no coding
// would remain, for a wildcard or an empty value, identity is sent instead, so the server is not
// left free to choose a coding.
INSTANTIATE_TEST_SUITE_P(
    codings, accept_encoding_test,
    testing::Values(coding_case{"todays_browser", " gzip, deflate, br, zstd", " gzip, deflate, br"},
                    coding_case{"wildcard", " *", " identity"},
                    coding_case{"q_values_kept", " br;q=1.0, compress;q=0.5, gzip;q=0.1", " br;q=1.0, gzip;q=0.1"},
                    coding_case{"empty_value", "", "identity"},
                    coding_case{"already_decodable", "\tgzip, deflate", "\tgzip, deflate"}),
    [](const testing::TestParamInfo<coding_case>& info) { return std::string(info.param.name); });

// Replacing zstd with identity makes the first head four bytes longer, so the second one moves in
// the buffer and must still be found and rewritten.
TEST_F(request_conversion_test, accept_encoding_in_a_later_pipelined_head_is_rewritten_too) {
    const std::string one = "GET /1 HTTP/1.1\r\nAccept-Encoding: zstd\r\n\r\n";
    EXPECT_EQ(relay_whole(one + one).output, "GET /1 HTTP/1.1\r\nAccept-Encoding: identity\r\n\r\n"
                                             "GET /1 HTTP/1.1\r\nAccept-Encoding: identity\r\n\r\n");
}

}  // namespace
