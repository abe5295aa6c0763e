// Message framing in the receive cycle, both directions: where each message
// ends (HEAD, 1xx, 204, 304, chunked, counted, close-delimited, tunnels,
// invalid framing) and what of it is translated.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "stream/framing/message_exchange.h"
#include "tests/stream/stream_harness.h"

namespace {

// Feeds scripted streams of HTTP messages through the receive cycle and compares the bytes handed
// over with an expected stream, for responses going from CP 1251 to KOI8 and requests going the
// other way. Small helpers build input and expectation from the same pieces, and two tables of
// cases drive the parameterized tests. Where a response ends depends on the request it answers, so
// the response tests record requests in the message exchange before the cycle runs, while the
// request side records its own as heads pass. The table cases run whole and again in pieces,
// because the place where a receive ends must not change the output.
const char* const TEXT = "Съешь же ещё этих мягких французских булок. ";

// Both code pages hold one byte per letter, so the text is 44 bytes in either. A translated body
// therefore keeps its length, and sizes change only where a meta tag is edited.
std::string text(int codepage) { return in_codepage(TEXT, codepage); }
std::string w1251() { return text(CODEPAGE_1251); }
std::string koi8() { return text(CODEPAGE_KOI8); }

// Bytes of every value, %XX escapes and CP 1251 letters among them: what a
// translation would change.
std::string binary() {
    // The prefix imitates framing inside a body: a blank line as at the end of a head, then a zero
    // size line as in a last chunk. Code that looks for either in counted or tunnelled bytes would
    // stop too early.
    std::string bytes = "%E0%C1\r\n\r\n0\r\n";
    // 151 is odd, so any 256 consecutive steps visit each byte value once; 600 steps cover all
    // values at least twice.
    for (int i = 0; i < 600; ++i) bytes.push_back(static_cast<char>((i * 151 + 7) & 0xFF));
    return bytes + w1251();
}

// The length is taken from the body given, so an expected response built here has the length of
// its translated or edited body. type_line must bring its own line end, or be empty for a response
// without that field.
std::string counted(const std::string& type_line, const std::string& body, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status + "\r\n" + type_line + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// Strings below are built from this one and TYPE_CUT during static initialization, which runs in
// the order of definition within a file, so these two must stay above them.
const std::string TYPE_1251 = "Content-Type: text/html; charset=windows-1251\r\n";
// The same field once the charset parameter is cut: it named CP 1251, which no longer holds after
// the translation to KOI8.
const std::string TYPE_CUT = "Content-Type: text/html\r\n";
const std::string CHUNKED_1251 = "HTTP/1.1 200 OK\r\n" + TYPE_1251 + "Transfer-Encoding: chunked\r\n\r\n";
const std::string CHUNKED_CUT = "HTTP/1.1 200 OK\r\n" + TYPE_CUT + "Transfer-Encoding: chunked\r\n\r\n";

// The tag takes 62 bytes plus the charset name: 68 for cp1251 or koi8-r, 74 for windows-1251. The
// size changes in the cases below follow from this.
std::string meta(const std::string& charset) {
    return "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + charset + "\">";
}

// A last response on the connection, to show the one before it ended
// where it should.
std::string next_response() { return counted(TYPE_1251, w1251()); }
// Only the charset parameter and the letters differ from the input; Content-Length is 44 in both.
std::string next_expected() { return counted(TYPE_CUT, koi8()); }

// One row of either table. The request test reads only name, input and expected, so a value in
// requests, meta_mode or log_tail has no effect there.
struct framing_case {
    const char* name;
    std::vector<std::uint8_t> requests;  // request_flag bits of the requests answered, in order
    std::string input;
    std::string expected;
    // With 0 the expected output has lost the meta tag; with 1 the tag stays and its charset name
    // becomes koi8-r.
    int meta_mode = 0;
    const char* log_tail = nullptr;  // a message that must have been logged
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// framing_case. Without it a failure would print the raw bytes of the object.
void PrintTo(const framing_case& c, std::ostream* os) { *os << c.name; }

// Sizes must follow an edited body. In the HTTP/1.0 meta case 68 bytes of tag and 44 of text
// arrive as length 112 and go on as 44; in the chunked meta cut the chunk shrinks from 131 bytes
// to 57; koi8 replaced by koi8-r lengthens its body from 110 to 112. A chunk holding nothing but
// the tag must leave one blank, since a chunk of size 0 would end the body there.
std::vector<framing_case> response_cases() {
    // In the tunnel cases these bytes follow the head directly. Nothing in them may be read as
    // HTTP any more, not even the complete response that comes after them in the CONNECT case, and
    // the 101 head keeps its charset parameter.
    const std::string png = binary();
    // Follows responses that announce 1566 bytes but have no body. If that length were believed,
    // all 722 bytes of this response would count as text of the one before and be translated,
    // which shows up in the output.
    const std::string png_response = counted("Content-Type: image/png\r\n", png);
    return {
        {"head_response_has_no_body", {METHOD_HEAD, 0},
         "HTTP/1.1 200 OK\r\n" + TYPE_1251 + "Content-Length: 1566\r\n\r\n" + png_response,
         "HTTP/1.1 200 OK\r\n" + TYPE_CUT + "Content-Length: 1566\r\n\r\n" + png_response},
        {"continue_is_followed_by_the_final_response", {0, 0},
         "HTTP/1.1 100 Continue\r\n\r\n" + next_response() + next_response(),
         "HTTP/1.1 100 Continue\r\n\r\n" + next_expected() + next_expected()},
        {"no_content_with_a_length", {0, 0}, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n" + png_response,
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n" + png_response},
        {"not_modified_with_a_length_then_binary", {0, 0},
         "HTTP/1.1 304 Not Modified\r\n" + TYPE_1251 + "Content-Length: 1566\r\n\r\n" + png_response,
         "HTTP/1.1 304 Not Modified\r\n" + TYPE_CUT + "Content-Length: 1566\r\n\r\n" + png_response},
        {"chunked_with_extensions_and_trailers", {0, 0},
         CHUNKED_1251 + chunk(w1251(), ";name=value") + chunk(w1251().substr(0, 9)) + "0;last\r\nX-Sum: 1\r\n\r\n" +
             next_response(),
         CHUNKED_CUT + chunk(koi8(), ";name=value") + chunk(koi8().substr(0, 9)) + "0;last\r\nX-Sum: 1\r\n\r\n" +
             next_expected()},
        {"chunked_with_lf_line_ends", {0, 0}, CHUNKED_1251 + hex(w1251().size()) + "\n" + w1251() + "\n0\n\n" + next_response(),
         CHUNKED_CUT + hex(koi8().size()) + "\n" + koi8() + "\n0\n\n" + next_expected()},
        {"chunked_meta_cut_rewrites_its_size_line", {0, 0},
         CHUNKED_1251 + chunk("<head>" + meta("windows-1251") + "</head>" + w1251()) + "0\r\n\r\n" + next_response(),
         CHUNKED_CUT + chunk("<head></head>" + koi8()) + "0\r\n\r\n" + next_expected()},
        {"chunked_meta_replaced_grows_its_chunk", {0, 0},
         CHUNKED_1251 + chunk(meta("cp1251") + w1251()) + chunk(w1251()) + "0\r\n\r\n" + next_response(),
         CHUNKED_CUT + chunk(meta("koi8-r") + koi8()) + chunk(koi8()) + "0\r\n\r\n" + next_expected(),
         1},
        {"chunk_that_is_only_a_meta_tag_keeps_a_byte", {0, 0},
         CHUNKED_1251 + chunk(meta("windows-1251")) + chunk(w1251()) + "0\r\n\r\n",
         CHUNKED_CUT + chunk(" ") + chunk(koi8()) + "0\r\n\r\n"},
        {"http10_length_is_corrected_after_a_meta_cut", {VERSION_HTTP10},
         "HTTP/1.0 200 OK\r\n" + TYPE_1251 + "Content-Length: " + std::to_string(meta("cp1251").size() + w1251().size()) +
             "\r\n\r\n" + meta("cp1251") + w1251(),
         "HTTP/1.0 200 OK\r\n" + TYPE_CUT + "Content-Length: " + std::to_string(koi8().size()) + "\r\n\r\n" + koi8()},
        {"http10_without_length_ends_at_the_close", {VERSION_HTTP10}, "HTTP/1.0 200 OK\r\n" + TYPE_1251 + "\r\n" + w1251() + w1251(),
         "HTTP/1.0 200 OK\r\n" + TYPE_CUT + "\r\n" + koi8() + koi8()},
        {"connect_tunnel_passes_binary", {METHOD_CONNECT}, "HTTP/1.1 200 Connection established\r\n\r\n" + png + png_response,
         "HTTP/1.1 200 Connection established\r\n\r\n" + png + png_response},
        {"switching_protocols_tunnel_passes_binary", {ASKS_UPGRADE},
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" + TYPE_1251 + "\r\n" + png,
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" + TYPE_1251 + "\r\n" + png},
        {"equal_length_list_is_one_length", {0, 0}, "HTTP/1.1 200 OK\r\n" + TYPE_1251 + "Content-Length: 3, 3\r\n\r\nabc" + next_response(),
         "HTTP/1.1 200 OK\r\n" + TYPE_CUT + "Content-Length: 3, 3\r\n\r\nabc" + next_expected()},
        {"invalid_chunk_size_passes_the_rest", {0, 0}, CHUNKED_1251 + chunk(w1251()) + "zz\r\n" + w1251() + next_response(),
         CHUNKED_CUT + chunk(koi8()) + "zz\r\n" + w1251() + next_response(), 0,
         " : Invalid message length (direction 1) . Rest of connection passed unchanged ."},
        {"twenty_hex_digits_are_too_many", {0, 0}, CHUNKED_1251 + "FFFFFFFFFFFFFFFFFFFF\r\n" + w1251(),
         CHUNKED_CUT + "FFFFFFFFFFFFFFFFFFFF\r\n" + w1251()},
        {"chunked_wins_and_the_length_beside_it_is_dropped", {0, 0},
         "HTTP/1.1 200 OK\r\n" + TYPE_1251 + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(w1251()) + "0\r\n\r\n" + next_response(),
         "HTTP/1.1 200 OK\r\n" + TYPE_CUT + "Transfer-Encoding: chunked\r\n\r\n" + chunk(koi8()) + "0\r\n\r\n" + next_expected()},
        {"other_transfer_coding_is_not_text_and_ends_at_the_close", {0, 0},
         "HTTP/1.1 200 OK\r\n" + TYPE_1251 + "Transfer-Encoding: gzip\r\n\r\n" + png,
         "HTTP/1.1 200 OK\r\n" + TYPE_1251 + "Transfer-Encoding: gzip\r\n\r\n" + png},
        {"koi8_name_replaced_without_its_quote", {0, 0},
         counted("Content-Type: text/html\r\n", meta("koi8") + koi8()),
         counted("Content-Type: text/html\r\n", meta("koi8-r") + koi8()), 1},
        {"pipelined_head_get_head", {METHOD_HEAD, 0, METHOD_HEAD},
         "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + next_response() + "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + png_response,
         "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + next_expected() + "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + png_response},
    };
}

// Serves both TEST_P and TEST_F. GetParam may be called only in the former, which is why
// relay_case takes its case as an argument.
class response_framing_test : public in_place_cycle_test<RESPONSE_DIRECTION>, public testing::WithParamInterface<framing_case> {
protected:
    // Every call builds a new cycle with its own exchange, so a case can be relayed repeatedly
    // without state left from the run before.
    cycle_outcome relay_case(const framing_case& c, const std::vector<std::string>& chunks) {
        s_.meta_cut_mode = c.meta_mode;
        scripted_cycle cycle(RESPONSE_DIRECTION, s_);
        // Has to happen before the run: the recorded flags decide whether a head is followed by a
        // body (HEAD), a tunnel (CONNECT, upgrade) or an ordinary message, and they are used up in
        // order.
        for (const std::uint8_t flags : c.requests) record_request(cycle.exchange(), flags);
        cycle_outcome out = cycle.run(chunks);
        // Holds for the invalid chunk sizes too: from the bad size line on, the rest passes
        // unchanged up to the close, so even a well-formed response after it stays in CP 1251.
        EXPECT_EQ(out.last_result, RECV_EOF);
        return out;
    }
};

TEST_P(response_framing_test, each_response_ends_where_its_framing_says) {
    const framing_case& c = GetParam();
    // Messages of earlier cases must be taken out first, or one of them could satisfy the search
    // below.
    take_log_messages();
    EXPECT_EQ(relay_case(c, {c.input}).output, c.expected);
    if (c.log_tail != nullptr) {
        bool logged = false;
        // Only the end of the message is given in the case, so it is searched for as a part of
        // each logged line.
        for (const std::string& m : take_log_messages()) logged = logged || m.find(c.log_tail) != std::string::npos;
        EXPECT_TRUE(logged) << c.log_tail;
    }
    // No status or field line fits into 7 bytes, so heads, meta tags and the 44-byte texts all
    // arrive over several receives. Pieces of 500 instead leave most heads whole and cut the
    // 657-byte binary bodies.
    EXPECT_EQ(relay_case(c, split_every(c.input, 7)).output, c.expected) << "in pieces of 7";
    EXPECT_EQ(relay_case(c, split_every(c.input, 500)).output, c.expected) << "in pieces of 500";
}

// The case name becomes part of the test name, so it may hold only letters, digits and underscores
// and must be unique within the table.
INSTANTIATE_TEST_SUITE_P(responses, response_framing_test, testing::ValuesIn(response_cases()),
                         [](const testing::TestParamInfo<framing_case>& info) { return std::string(info.param.name); });

// Each split relays the whole stream again, so the cost grows with the square of its length; the
// case has to stay small.
TEST_F(response_framing_test, small_chunked_response_split_at_every_byte) {
    // The chunk %E0 is one escaped letter, E0 in CP 1251 and C1 in KOI8, and must come out as %C1
    // even when a receive ends inside the escape. Chunk extension and trailer stay as they are.
    const framing_case c{"small", {0, 0},
                         CHUNKED_1251 + chunk(w1251().substr(0, 6), ";x=\"y\"") + chunk("%E0") + "0\r\nT: 1\r\n\r\n" +
                             counted(TYPE_1251, w1251().substr(0, 4)),
                         CHUNKED_CUT + chunk(koi8().substr(0, 6), ";x=\"y\"") + chunk("%C1") + "0\r\nT: 1\r\n\r\n" +
                             counted(TYPE_CUT, koi8().substr(0, 4))};
    // Starts at 1 and stops before the size, so both pieces hold at least one byte.
    for (std::size_t at = 1; at < c.input.size(); ++at) {
        ASSERT_EQ(relay_case(c, {c.input.substr(0, at), c.input.substr(at)}).output, c.expected) << "split at " << at;
    }
    EXPECT_EQ(relay_case(c, split_every(c.input, 1)).output, c.expected) << "byte by byte";
}

// Interim responses must not use up a recorded request. If each 102 did, the 1500 records would be
// gone after half of the 3000 heads, and a later Content-Length of 99 would then swallow the heads
// behind it as a body.
TEST_F(response_framing_test, a_1xx_flood_and_thousands_of_head_responses_keep_their_framing) {
    std::string input;
    std::string expected;
    scripted_cycle cycle(RESPONSE_DIRECTION, s_);
    for (int i = 0; i < 1500; ++i) {
        input += "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n";
        record_request(cycle.exchange(), METHOD_HEAD);
    }
    input += next_response();
    // One pair of heads takes 66 bytes, so a single receive carries about thirty heads and usually
    // ends inside one.
    const cycle_outcome out = cycle.run(split_every(input, 1000));
    EXPECT_EQ(out.last_result, RECV_EOF);
    // None of the repeated heads has anything to translate, so the input itself is the expectation
    // up to the last response.
    EXPECT_EQ(out.output, input.substr(0, input.size() - next_response().size()) + next_expected());
}

// Requests: the head is translated, the body by its type. (A Host line
// split between receives is not rewritten, so these name another host.)
std::vector<framing_case> request_cases() {
    // Escaped and raw letters are both covered: the client's %C1 must reach the server as %E0, and
    // the 44 raw bytes after it change from KOI8 to CP 1251. The body stays at 49 bytes.
    const std::string form_koi8 = "q=%C1" + text(CODEPAGE_KOI8);
    const std::string form_1251 = "q=%E0" + text(CODEPAGE_1251);
    const std::string file = binary();
    // Only the text field may change. The file part, typed as octet-stream, has to keep its
    // escapes and letters although it lies in the same body, and the blank line inside it must not
    // pass for the end of a part's head.
    const std::string multipart =
        "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + text(CODEPAGE_KOI8) +
        "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--XyZ--\r\n";
    const std::string multipart_1251 =
        "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + text(CODEPAGE_1251) +
        "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--XyZ--\r\n";
    // Holds a UTF-8 letter, an escape and a line that looks like a Keep-Alive field, which a
    // translation or a header cut would alter. The hex escape for B0 ends at the percent sign
    // because that is no hex digit.
    const std::string json = "{\"q\":\"\xD0\xB0%C1\",\"keep-alive\":1}\r\nKeep-Alive: 1\r\n";
    const auto post = [](const std::string& type, const std::string& body) {
        return "POST /f HTTP/1.1\r\nHost: example.test\r\n" + type + "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    // Builds the expected request with the same head as post, so a case passes only if its head
    // goes on unchanged.
    const auto posted = [](const std::string& type, const std::string& body) {
        return "POST /f HTTP/1.1\r\nHost: example.test\r\n" + type + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    const std::string get = "GET /a HTTP/1.1\r\nHost: example.test\r\n\r\n";
    const std::string got = get;
    // The lists of request flags are empty because this direction records requests itself. The
    // expected escape in the chunked trailer stays %C1: a trailer is not part of the translated
    // body. The Expect case uses the KOI8 size on both sides, which equals the CP 1251 size.
    return {
        {"urlencoded_with_cyrillic", {}, post("Content-Type: application/x-www-form-urlencoded\r\n", form_koi8) + get,
         posted("Content-Type: application/x-www-form-urlencoded\r\n", form_1251) + got},
        {"multipart_text_field_and_binary_file", {}, post("Content-Type: multipart/form-data; boundary=XyZ\r\n", multipart) + get,
         posted("Content-Type: multipart/form-data; boundary=XyZ\r\n", multipart_1251) + got},
        {"json_passes_byte_for_byte", {}, post("Content-Type: application/json\r\n", json) + get,
         posted("Content-Type: application/json\r\n", json) + got},
        {"body_without_a_type_passes", {}, post("", file) + get, posted("", file) + got},
        {"chunked_text_body", {},
         "POST /f HTTP/1.1\r\nHost: example.test\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunk(text(CODEPAGE_KOI8), ";e") + "0\r\nT: %C1\r\n\r\n" + get,
         "POST /f HTTP/1.1\r\nHost: example.test\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunk(text(CODEPAGE_1251), ";e") + "0\r\nT: %C1\r\n\r\n" + got},
        {"expect_continue_body_follows", {},
         "POST /f HTTP/1.1\r\nHost: example.test\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(text(CODEPAGE_KOI8).size()) + "\r\n\r\n" + text(CODEPAGE_KOI8) + get,
         "POST /f HTTP/1.1\r\nHost: example.test\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\nContent-Length: " +
             std::to_string(text(CODEPAGE_KOI8).size()) + "\r\n\r\n" + text(CODEPAGE_1251) + got},
        {"forwarded_host_is_not_the_host", {}, "GET / HTTP/1.1\r\nX-Forwarded-Host: localhost:8080\r\n\r\n",
         "GET / HTTP/1.1\r\nX-Forwarded-Host: localhost:8080\r\n\r\n"},
        {"connect_then_tunnel_bytes_pass", {}, "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n" + file,
         "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n" + file},
    };
}

class request_framing_test : public cycle_test<REQUEST_DIRECTION>, public testing::WithParamInterface<framing_case> {};

TEST_P(request_framing_test, each_request_body_is_treated_by_its_type) {
    const framing_case& c = GetParam();
    EXPECT_EQ(relay_whole(c.input).output, c.expected);
    // Each field line is longer than 5 bytes and so arrives over several receives. The first run
    // above has the whole stream in one.
    EXPECT_EQ(relay(split_every(c.input, 5)).output, c.expected) << "in pieces of 5";
    EXPECT_EQ(relay(split_every(c.input, 300)).output, c.expected) << "in pieces of 300";
}

INSTANTIATE_TEST_SUITE_P(requests, request_framing_test, testing::ValuesIn(request_cases()),
                         [](const testing::TestParamInfo<framing_case>& info) { return std::string(info.param.name); });

TEST_F(request_framing_test, every_pipelined_head_gets_its_host) {
    const std::string get = "GET /a HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";
    // A body that looks like a Host line. Rewritten, it would shrink from 22 bytes to 19 while
    // Content-Length still said 22, and the next request would lose its first three bytes to this
    // body.
    const std::string body = "Host: localhost:8080\r\n";
    const std::string post = "POST /b HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    const std::string got = "GET /a HTTP/1.1\r\nHost: origin.test\r\n\r\n";
    const std::string posted = "POST /b HTTP/1.1\r\nHost: origin.test\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
    // Passed whole because all three heads must be found within a single block, each after the end
    // of the message before it.
    EXPECT_EQ(relay_whole(get + post + get).output, got + posted + got);
}

TEST_F(request_framing_test, keep_alive_is_cut_from_field_lines_only) {
    options.CutAlive = 1;
    // With host replacement off, the cut of the Connection line is the one edit to expect. The
    // same word in the request target and in the body must survive, so the length stays right.
    options.ReplaceHost = 0;
    const std::string body = "keep-alive: mentioned in the body\r\n";
    const std::string request = "GET /keep-alive HTTP/1.1\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(relay_whole(request).output, "GET /keep-alive HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                                               std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A head two peers may read differently ends the request side: the cycle
// stops with an error and hands over nothing of it, however it arrives;
// a request before it goes on only as far as it came in earlier blocks.
TEST_F(request_framing_test, ambiguous_heads_are_refused_and_nothing_of_them_is_handed_over) {
    const std::string before = "GET /a HTTP/1.1\r\nHost: example.test\r\n\r\n";
    // Read as chunked, this body ends after 5 bytes and the rest is a second request; by a length
    // of 3 it ends inside the first blank line, and by a length of 30 one byte before the end of
    // the stream.
    const std::string body = "0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n";
    // The last head appends its zero byte as a character, because a string made from a plain
    // literal would end there. A blank before the colon, or a length beside chunked, is refused
    // here, whereas a response head with the same trait is repaired and goes on.
    const std::string heads[] = {
        "POST /f HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Type: text/plain\r\n\r\n",
        "POST /f HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n",
        "POST /f HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST /f HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\n",
        "POST /f HTTP/1.1\r\nX-A: 1\r\n\tTransfer-Encoding: chunked\r\n\r\n",
        "POST /f HTTP/1.1\r\nX-A: 1\rTransfer-Encoding: chunked\r\n\r\n",
        std::string("POST /f HTTP/1.1\r\nX-A: 1") + '\0' + "\r\n\r\n",
    };
    for (const std::string& head : heads) {
        SCOPED_TRACE(head);
        // Every stream here is shorter than 150 bytes, so 300 and 4096 deliver it in one receive,
        // while 1 and 5 let the valid first request arrive in blocks of its own.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{300}, std::size_t{4096}}) {
            scripted_cycle cycle(REQUEST_DIRECTION, s_);
            const cycle_outcome out = cycle.run(split_every(before + head + body, piece));
            EXPECT_EQ(out.last_result, RECV_ERROR) << "in pieces of " << piece;
            EXPECT_EQ(request_refusal(cycle.buffer()), 400);
            EXPECT_LE(out.output.size(), before.size()) << "a refused head went on, in pieces of " << piece;
            // The output must be a beginning of the valid request. An empty output passes too, as
            // the valid request may be held back when it shares a block with the refused head.
            EXPECT_EQ(before.compare(0, out.output.size(), out.output), 0) << out.output;
        }
    }
}

TEST_F(request_framing_test, every_head_is_recorded_for_its_response) {
    scripted_cycle cycle(REQUEST_DIRECTION, s_);
    cycle.run({"HEAD / HTTP/1.1\r\n\r\nGET / HTTP/1.0\r\n\r\nCONNECT a:1 HTTP/1.1\r\n\r\n"});
    // A reference into the cycle: answering a request here also changes what
    // request_side_may_receive sees through the cycle's buffer.
    message_exchange& x = cycle.exchange();
    ASSERT_EQ(unanswered_requests(x), 3u);
    EXPECT_EQ(oldest_request(x), METHOD_HEAD);
    // Drops the oldest record, so the next check sees the request that came after it.
    answer_request(x);
    EXPECT_EQ(oldest_request(x), VERSION_HTTP10 | CLIENT_CLOSES) << "an HTTP/1.0 head without keep-alive closes";
    answer_request(x);
    EXPECT_EQ(oldest_request(x), METHOD_CONNECT);
    // Until the answer is known, the following bytes could be tunnel data or another request, so
    // the side must not read on.
    EXPECT_FALSE(request_side_may_receive(cycle.buffer())) << "a CONNECT waits for its answer";
    answer_request(x);
    EXPECT_TRUE(request_side_may_receive(cycle.buffer()));
}

}  // namespace
