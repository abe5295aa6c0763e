// The response side of the receive cycle: header detection, analysis,
// charset rewrites, length counting and hand-over, over a socket pair.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "codepage/codepage.h"
#include "tests/stream/stream_harness.h"

namespace {

// One repeat is 58 characters, one byte each in the code pages used here. The closing blank keeps
// repeats apart, and ё lies outside the main run of letters in CP 1251, so a translation by a
// plain offset would show.
const char* const SAMPLE = "Съешь же ещё этих мягких французских булок, да выпей чаю. ";

// The text has the same size in each of these pages, so a translated body keeps its length and
// expected responses can be built with the same helpers as the input.
std::string sample(int codepage, int repeat = 1) {
    std::string text;
    for (int i = 0; i < repeat; ++i) text += in_codepage(SAMPLE, codepage);
    return text;
}

// A persistent response whose Content-Length is its body's length.
std::string persistent(const std::string& lines, const std::string& body) {
    // The caller ends each header in lines with its own CRLF, because the length line is appended
    // directly. An empty string is fine too.
    return "HTTP/1.1 200 OK\r\n" + lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// With windows-1251 the tag is 74 bytes long, 22 of them the "; charset=windows-1251" parameter.
// The lengths expected further down follow from these two numbers.
std::string meta_tag(const std::string& charset) {
    return "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + charset + "\">";
}

// The same tag padded with blanks before its closing bracket to size bytes.
std::string meta_tag_of_size(const std::string& charset, std::size_t size) {
    std::string tag = meta_tag(charset);
    tag.pop_back();
    // For windows-1251 and size 80 the tag without its bracket has 73 bytes, so 80 - 73 - 1 = 6
    // blanks go in and the bracket makes 80. A size below that of the plain tag would wrap the
    // unsigned subtraction.
    tag.append(size - tag.size() - 1, ' ');
    return tag + ">";
}

std::string hex_escape(char byte) {
    const char* digits = "0123456789ABCDEF";
    // char may be signed, and a byte above 7F would then give a negative index. C1 becomes 193,
    // whose halves 12 and 1 pick the digits of %C1.
    const auto value = static_cast<unsigned char>(byte);
    return std::string("%") + digits[value >> 4] + digits[value & 15];
}

bool contains_message(const std::vector<std::string>& messages, const std::string& tail) {
    for (const std::string& m : messages) {
        // rfind at position 0 is a prefix test. What stands between the prefix and the tail is not
        // compared, so the thread's number does not matter. The size test must come before the
        // subtraction, which would wrap for a message shorter than the tail.
        if (m.rfind("Thread ", 0) == 0 && m.size() >= tail.size() && m.compare(m.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    }
    return false;
}

using response_cycle_test = in_place_cycle_test<1>;

TEST_F(response_cycle_test, text_response_is_analysed_and_translated) {
    // There is no length, so the body lasts until the close. The declared page drives the
    // translation although the declaration itself is removed from the head, and the cut after 50
    // body bytes must leave no trace.
    const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n";
    const std::string body = sample(CODEPAGE_1251, 3);
    const auto out = relay({header, body.substr(0, 50), body.substr(50)});
    EXPECT_EQ(out.output, "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + sample(CODEPAGE_KOI8, 3));
}

TEST_F(response_cycle_test, fast_detection_answers_a_whole_response_before_the_close) {
    const std::string response = persistent("Content-Type: text/plain; charset=windows-1251\r\n", sample(CODEPAGE_1251));
    const std::string expected = persistent("Content-Type: text/plain\r\n", sample(CODEPAGE_KOI8));
    scripted_cycle cycle(1, s_);
    std::string output;
    cycle.write(response);
    // The head and its counted body are complete, so the answer goes out while the peer is still
    // open. The close that follows then has nothing left to deliver and ends the stream.
    EXPECT_EQ(cycle.step(output), RECV_SEND);
    EXPECT_EQ(output, expected);
    cycle.close_peer();
    EXPECT_EQ(cycle.step(output), RECV_EOF);
    // The count is of bytes as they came from the socket. The output is 22 bytes shorter, because
    // the charset parameter was cut.
    EXPECT_EQ(cycle.bytes_received(), static_cast<std::int32_t>(response.size()));
}

TEST_F(response_cycle_test, without_fast_detection_the_header_is_found_at_the_close) {
    options.FastDetectHeader = 0;
    const std::string response = persistent("Content-Type: text/plain; charset=windows-1251\r\n", sample(CODEPAGE_1251));
    scripted_cycle cycle(1, s_);
    std::string output;
    cycle.write(response);
    // The response has 87 + 58 = 145 bytes, far below the 1536 at which the search is forced, so
    // without fast detection it stays buffered even though it is complete.
    EXPECT_EQ(cycle.step(output), RECV_EMPTY);
    EXPECT_EQ(output, "");
    cycle.close_peer();
    // The close forces the search. What was buffered goes out first, and the end is reported by a
    // step of its own.
    EXPECT_EQ(cycle.step(output), RECV_SEND);
    EXPECT_EQ(output, persistent("Content-Type: text/plain\r\n", sample(CODEPAGE_KOI8)));
    EXPECT_EQ(cycle.step(output), RECV_EOF);
}

// The parameter is the value of FastDetectHeader: the forced search must come out the same with
// fast detection off and on.
class forced_search_test : public response_cycle_test, public testing::WithParamInterface<int> {};

// Bytes that begin no status line have no head to wait for: once the
// search must look, they pass unchanged and what follows is a new head.
TEST_P(forced_search_test, bytes_without_a_head_pass_unchanged_and_the_next_is_analysed) {
    options.FastDetectHeader = GetParam();
    // Drops messages logged so far, so that the check at the end can match just what this test
    // caused.
    take_log_messages();
    // The lower-case escape would come out changed if these bytes were taken for text. With it the
    // junk grows to 12 + 35 * 58 = 2042 bytes, past the 1536 that force the search.
    std::string junk = "X-Long: %e0 ";
    while (junk.size() < 2000) junk += sample(CODEPAGE_1251);
    const std::string next = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n" +
                             sample(CODEPAGE_1251);
    const auto out = relay({junk, next});
    EXPECT_EQ(out.output, junk + "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + sample(CODEPAGE_KOI8));
    EXPECT_TRUE(contains_message(take_log_messages(), " : Error at search end of MIME-header ."));
}

// A status line whose head has not ended waits for the rest of it, past
// the search limit and past the small buffer, and is analysed whole.
TEST_P(forced_search_test, a_long_head_is_waited_for_and_analysed_whole) {
    options.FastDetectHeader = GetParam();
    // The first 25 bytes are followed by 5000 of filler, so the cuts at 2000 and 5000 both fall
    // inside the X-Long line. The declaration and the end of the head arrive with the third piece
    // alone.
    std::string head = "HTTP/1.0 200 OK\r\nX-Long: ";
    head.append(5000, 'v');
    head += "\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n";
    const std::string body = sample(CODEPAGE_1251);
    const auto out = relay({head.substr(0, 2000), head.substr(2000, 3000), head.substr(5000) + body});
    std::string expected = head;
    // The long line must survive byte for byte; the charset parameter is the one thing that goes
    // from the head.
    expected.replace(expected.find("; charset=windows-1251"), std::string("; charset=windows-1251").size(), "");
    EXPECT_EQ(out.output, expected + sample(CODEPAGE_KOI8));
}

// A status line whose head runs past HeadLimit ends the stream, and none
// of it goes on.
TEST_P(forced_search_test, a_head_past_the_limit_ends_the_stream) {
    options.FastDetectHeader = GetParam();
    options.HeadLimit = 4096;
    take_log_messages();
    std::string head = "HTTP/1.0 200 OK\r\nX-Long: ";
    // The text so far has 25 bytes and the closing line ends take 4, so 4068 bytes of filler make
    // a head of 4097, one over the limit.
    head.append(4097 - head.size() - 4, 'v');
    head += "\r\n\r\n";
    // One head one byte too long, one that has not ended by then.
    for (const std::string& stream : {head, head.substr(0, head.size() - 4) + "vvvvv"}) {
        SCOPED_TRACE(stream.size());
        scripted_cycle cycle(1, s_);
        std::string output;
        cycle.write(stream);
        int result = RECV_EMPTY;
        // A step may take in part of the stream and ask for more with RECV_EMPTY, so stepping goes
        // on until another result comes. The bound of ten keeps a cycle that would wait forever
        // from looping here.
        for (int steps = 0; steps < 10 && result == RECV_EMPTY; ++steps) result = cycle.step(output);
        EXPECT_EQ(result, RECV_ERROR);
        // The relay hands over no byte of a head it refuses, so a client cannot be left with half
        // of one.
        EXPECT_EQ(output, "");
    }
    EXPECT_TRUE(contains_message(take_log_messages(),
                                 " : Response head over 4096 bytes . Answered 502 Bad Gateway and closed ."));
}

TEST_F(response_cycle_test, a_head_of_exactly_the_limit_passes) {
    options.HeadLimit = 4096;
    std::string head = "HTTP/1.0 200 OK\r\nX-Long: ";
    // Here 25 + 4067 + 4 = 4096 bytes. The limit is inclusive, and body bytes behind the head do
    // not count towards it.
    head.append(4096 - head.size() - 4, 'v');
    head += "\r\n\r\n";
    EXPECT_EQ(relay_whole(head + "body").output, head + "body");
}

INSTANTIATE_TEST_SUITE_P(fast_detection, forced_search_test, testing::Values(0, 1));

TEST_F(response_cycle_test, search_is_forced_at_exactly_1536_bytes) {
    options.FastDetectHeader = 0;
    std::string line = "HTTP/1.0 200 OK\r\nX-Long: ";
    // With the 4 bytes of line ends this makes 1535, one short of the limit. The head is complete,
    // yet with fast detection off it is not looked for.
    line.resize(1531, 'a');
    line += "\r\n\r\n";
    scripted_cycle cycle(1, s_);
    std::string output;
    cycle.write(line);
    EXPECT_EQ(cycle.step(output), RECV_EMPTY);
    // Byte 1536 arrives and forces the search. The type is not declared as HTML, so no wait for a
    // META tag follows.
    cycle.write("b");
    EXPECT_EQ(cycle.step(output), RECV_SEND);
    EXPECT_EQ(output, line + "b");
}

TEST_F(response_cycle_test, meta_step_waits_for_2560_bytes) {
    const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
    const std::string tag = meta_tag("windows-1251");
    // The head has 44 bytes and the tag 74, so 2441 bytes of text bring the total to 2559. Sixty
    // repeats give 3480, enough to cut from.
    const std::string text = sample(CODEPAGE_1251, 60).substr(0, 2559 - header.size() - tag.size());
    scripted_cycle cycle(1, s_);
    std::string output;
    cycle.write(header + tag + text);
    // The head could be analysed by now, but it is held together with the body while a META tag
    // may still be on its way.
    EXPECT_EQ(cycle.step(output), RECV_EMPTY);
    const std::string last = sample(CODEPAGE_1251).substr(0, 1);
    cycle.write(last);
    EXPECT_EQ(cycle.step(output), RECV_SEND);
    std::string expected_text = text + last;
    // The text stops inside a sample (2441 = 42 * 58 + 5), so the expected bytes come from
    // translating the same block directly. The tag is missing from the result because it is cut.
    translate_block(expected_text.data(), static_cast<int>(expected_text.size()), 1, CODEPAGE_1251, s_.current_tables());
    EXPECT_EQ(output, header + expected_text);
}

TEST_F(response_cycle_test, header_ending_in_the_last_byte_before_the_close) {
    // No body follows, and the rewrite of the head must still happen when the close comes right
    // behind the blank line.
    const auto out = relay_whole("HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n");
    EXPECT_EQ(out.output, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
}

TEST_F(response_cycle_test, close_before_the_header_ends_passes_what_came) {
    // The blank line is missing, so there is no head to analyse: the declaration stays and the
    // text is not translated, although a charset was named.
    const std::string partial = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n" +
                                sample(CODEPAGE_1251);
    EXPECT_EQ(relay_whole(partial).output, partial);
}

// A META tag of 80 bytes in a body of 1000: the tag goes, and so does one
// digit of the corrected length. A second response on the connection
// shows the count came out right.
struct split_case {
    const char* name;
    std::vector<std::size_t> sizes;  // repeated until the stream ends
};

void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

class meta_cut_test : public response_cycle_test, public testing::WithParamInterface<split_case> {};

// Repeats the sizes in turn until they cover the text; the last one may reach past its end. The
// list must not be empty, which would divide by zero, and must not add up to zero, which would
// never end the loop.
std::vector<std::string> split_cyclic(const std::string& text, const std::vector<std::size_t>& sizes) {
    std::vector<std::size_t> all;
    std::size_t total = 0;
    for (std::size_t i = 0; total < text.size(); ++i) {
        all.push_back(sizes[i % sizes.size()]);
        total += all.back();
    }
    return split_at(text, all);
}

TEST_P(meta_cut_test, tag_is_cut_and_content_length_corrected) {
    // The default page differs from the one the tag names, so readable output proves that the tag
    // was found and used.
    s_.from_codepage = CODEPAGE_866;
    take_log_messages();
    const std::string tag = meta_tag_of_size("windows-1251", 80);
    std::string body = "<html><head>" + tag + "</head><body>";
    std::string text;
    while (body.size() + text.size() < 1000 - 14) text += sample(CODEPAGE_1251);
    // The opening part has 12 + 80 + 13 = 105 bytes and the closing tags 14, which leaves 881 for
    // text. The loop above overshoots, and this trims it so that the body is exactly 1000 bytes.
    text.resize(1000 - 14 - body.size());
    body += text + "</body></html>";
    ASSERT_EQ(body.size(), 1000u);
    const std::string first = persistent("Content-Type: text/html\r\n", body);
    const std::string second = persistent("Content-Type: text/plain; charset=koi8-r\r\n", sample(CODEPAGE_KOI8));

    std::string translated = text;
    translate_block(translated.data(), static_cast<int>(translated.size()), 1, CODEPAGE_1251, s_.current_tables());
    // 1000 - 80 = 920: the length must describe the body the client gets, or it would wait for 80
    // bytes that do not come.
    const std::string expected_first = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 920\r\n\r\n"
                                       "<html><head></head><body>" + translated + "</body></html>";
    // The second response is already KOI-8. It comes out right only if its head is found exactly
    // behind the 1000 bytes received, not behind the 920 sent.
    const std::string expected_second = persistent("Content-Type: text/plain\r\n", sample(CODEPAGE_KOI8));

    const auto out = relay(split_cyclic(first + second, GetParam().sizes));
    EXPECT_EQ(out.output, expected_first + expected_second);
    // The 81 bytes are the 80 of the tag and the one digit by which 920 is shorter than 1000.
    EXPECT_EQ(expected_first.size(), first.size() - 81);
    // The log names the length as it was received, before the correction.
    EXPECT_TRUE(contains_message(take_log_messages(), " : 'Content-Length:' detected (1000) ."));
}

// The first head has 66 bytes, so 66 splits it from its body and 1066 is the end of the first
// response. Sevens and single bytes break the head, the tag and the text at many different places.
INSTANTIATE_TEST_SUITE_P(
    splits, meta_cut_test,
    testing::Values(split_case{"whole", {100000}}, split_case{"sevens", {7}}, split_case{"single_bytes", {1}},
                    split_case{"at_first_response_end", {1066, 100000}},
                    split_case{"header_then_rest", {66, 100000}}, split_case{"large_pieces", {1500, 2000}}),
    [](const testing::TestParamInfo<split_case>& info) { return std::string(info.param.name); });

struct header_order_case {
    const char* name;
    std::string lines;     // Content-Type and Content-Length lines in some order
    std::string expected;  // the same lines after the rewrites
};

void PrintTo(const header_order_case& c, std::ostream* os) { *os << c.name; }

// Two rewrites meet in one head: cutting the charset parameter moves what follows it by 22 bytes,
// and the length is corrected as well. With the type line first the digits have moved; with the
// length line first they have not.
class shifted_digits_test : public response_cycle_test, public testing::WithParamInterface<header_order_case> {};

TEST_P(shifted_digits_test, corrected_length_is_written_where_the_digits_now_are) {
    const std::string tag = meta_tag("windows-1251");
    const std::string text = sample(CODEPAGE_1251, 5);
    const std::string response = "HTTP/1.1 200 OK\r\n" + GetParam().lines + "\r\n" + tag + text;
    std::string lines = GetParam().expected;
    // NNN stands for the corrected length, 5 * 58 = 290, since the tag is cut from the body.
    lines.replace(lines.find("NNN"), 3, std::to_string(text.size()));
    EXPECT_EQ(relay_whole(response).output, "HTTP/1.1 200 OK\r\n" + lines + "\r\n" + sample(CODEPAGE_KOI8, 5));
}

// 74 bytes of tag and 290 of text make 364. The value is computed so that it follows any change to
// the sample or the tag.
const std::string LENGTH_OF_TAG_AND_TEXT =
    std::to_string(meta_tag("windows-1251").size() + in_codepage(SAMPLE, CODEPAGE_1251).size() * 5);

INSTANTIATE_TEST_SUITE_P(
    header_orders, shifted_digits_test,
    testing::Values(header_order_case{"type_first",
                                      "Content-Type: text/html; charset=windows-1251\r\nContent-Length: " +
                                          LENGTH_OF_TAG_AND_TEXT + "\r\n",
                                      "Content-Type: text/html\r\nContent-Length: NNN\r\n"},
                    header_order_case{"length_first",
                                      "Content-Length: " + LENGTH_OF_TAG_AND_TEXT +
                                          "\r\nContent-Type: text/html; charset=windows-1251\r\n",
                                      "Content-Length: NNN\r\nContent-Type: text/html\r\n"}),
    [](const testing::TestParamInfo<header_order_case>& info) { return std::string(info.param.name); });

TEST_F(response_cycle_test, two_responses_in_one_receive_are_analysed_each) {
    const std::string first = persistent("Content-Type: text/html; charset=windows-1251\r\n", sample(CODEPAGE_1251));
    // The pages differ between the two responses. If the page of the first were kept, the KOI-8
    // text of the second would be translated once more and spoiled.
    const std::string second = persistent("Content-Type: text/html; charset=koi8-r\r\n", sample(CODEPAGE_KOI8));
    const auto out = relay_whole(first + second);
    EXPECT_EQ(out.output, persistent("Content-Type: text/html\r\n", sample(CODEPAGE_KOI8)) +
                              persistent("Content-Type: text/html\r\n", sample(CODEPAGE_KOI8)));
}

TEST_F(response_cycle_test, content_length_zero_is_a_header_only_response) {
    const std::string empty =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: 0\r\n\r\n";
    // This head starts right after the blank line of the empty response. Zero must be taken as a
    // known length, not as a missing one, or these bytes would pass as a body.
    const std::string next = persistent("Content-Type: text/plain; charset=koi8-r\r\n", sample(CODEPAGE_KOI8));
    const auto out = relay_whole(empty + next);
    EXPECT_EQ(out.output, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 0\r\n\r\n" +
                              persistent("Content-Type: text/plain\r\n", sample(CODEPAGE_KOI8)));
}

TEST_F(response_cycle_test, connection_close_without_length_relays_to_the_end_with_meta_step) {
    const std::string header =
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n";
    // The text has 80 * 58 = 4640 bytes, more than the 2560 the META step waits for, so the tag is
    // handled while the stream still runs and the rest follows as plain body.
    const std::string input = header + meta_tag("windows-1251") + sample(CODEPAGE_1251, 80);
    struct meta_step {
        int mode;
        std::string tag;  // what the client gets of the tag
    };
    // Mode 0 removes the whole tag, mode 1 keeps it with the client's charset in place. There is
    // no length to correct in either case.
    const meta_step steps[] = {{0, ""}, {1, meta_tag("koi8-r")}};
    for (const meta_step& step : steps) {
        s_.meta_cut_mode = step.mode;
        // At 7 bytes and at 1 byte a piece, the head and the tag arrive in fragments and have to
        // be put together before they can be matched.
        for (const int piece : {1000, 7, 1}) {
            const auto out = relay(split_every(input, piece));
            EXPECT_EQ(out.output, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n" +
                                      step.tag + sample(CODEPAGE_KOI8, 80))
                << "mode " << step.mode << ", pieces of " << piece;
        }
    }
}

TEST_F(response_cycle_test, persistent_without_length_is_a_body_up_to_the_close) {
    // Neither chunked nor counted: the body ends when the upstream host
    // closes, and it is text like any other.
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n";
    const auto out = relay_whole(header + sample(CODEPAGE_1251));
    EXPECT_EQ(out.output, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + sample(CODEPAGE_KOI8));
}

// Used by two suites: one in which the charset is known and the head changes with the mode, and
// one in which it is unknown and the head must stay.
struct mime_mode_case {
    const char* name;
    int mode;
    std::string header;
    std::string expected;
};

void PrintTo(const mime_mode_case& c, std::ostream* os) { *os << c.name; }

class mime_mode_test : public response_cycle_test, public testing::WithParamInterface<mime_mode_case> {};

TEST_P(mime_mode_test, content_type_line_is_rewritten_by_the_mode) {
    // With CP 866 as the default, the KOI-8 output can only come from the declared page, even in
    // mode 0, where the declaring line is gone from the result.
    s_.from_codepage = CODEPAGE_866;
    s_.mime_cut_mode = GetParam().mode;
    // Detection does not depend on the mode: the body is read as CP 1251.
    const auto out = relay_whole(GetParam().header + sample(CODEPAGE_1251));
    EXPECT_EQ(out.output, GetParam().expected + sample(CODEPAGE_KOI8));
}

// Lines before and after Content-Type show that a cut takes exactly one line with its end and
// leaves its neighbours.
const std::string CRLF_HEADER =
    "HTTP/1.0 200 OK\r\nServer: t\r\nContent-Type: text/html; charset=windows-1251\r\nX-After: 1\r\n\r\n";
// The same head with bare LF ends, where a cut that assumed two bytes per line end would take one
// too many.
const std::string LF_HEADER = "HTTP/1.0 200 OK\nServer: t\nContent-Type: text/html; charset=windows-1251\nX-After: 1\n\n";

// -1 passes the line, 0 cuts it, 1 writes the client's charset into it and 2 cuts the parameter
// alone. Values outside that range, here 7 and -5, act like -1.
INSTANTIATE_TEST_SUITE_P(
    modes, mime_mode_test,
    testing::Values(
        mime_mode_case{"pass", -1, CRLF_HEADER, CRLF_HEADER},
        mime_mode_case{"cut_all_crlf", 0, CRLF_HEADER, "HTTP/1.0 200 OK\r\nServer: t\r\nX-After: 1\r\n\r\n"},
        mime_mode_case{"cut_all_lf", 0, LF_HEADER, "HTTP/1.0 200 OK\nServer: t\nX-After: 1\n\n"},
        mime_mode_case{"replace_charset", 1, CRLF_HEADER,
                       "HTTP/1.0 200 OK\r\nServer: t\r\nContent-Type: text/html; charset=koi8-r\r\nX-After: 1\r\n\r\n"},
        mime_mode_case{"cut_parameter", 2, CRLF_HEADER,
                       "HTTP/1.0 200 OK\r\nServer: t\r\nContent-Type: text/html\r\nX-After: 1\r\n\r\n"},
        mime_mode_case{"out_of_range_passes", 7, CRLF_HEADER, CRLF_HEADER},
        mime_mode_case{"negative_out_of_range_passes", -5, CRLF_HEADER, CRLF_HEADER}),
    [](const testing::TestParamInfo<mime_mode_case>& info) { return std::string(info.param.name); });

class unknown_charset_test : public response_cycle_test, public testing::WithParamInterface<mime_mode_case> {};

// A charset valtro does not know: translating from the default page would
// corrupt the text, so it passes as it is, declaration and all.
TEST_P(unknown_charset_test, text_passes_untranslated_with_its_declaration_in_every_mode) {
    // The body is in the default page, so a fallback to that page would visibly change it.
    // Unchanged bytes prove that no translation ran.
    s_.from_codepage = CODEPAGE_866;
    s_.mime_cut_mode = GetParam().mode;
    const auto out = relay_whole(GetParam().header + sample(CODEPAGE_866));
    EXPECT_EQ(out.output, GetParam().expected + sample(CODEPAGE_866));
}

// Modes 0 to 2 would rewrite this line for a known charset. Here it has to stay, because it still
// describes the bytes the client receives.
const std::string ASCII_HEADER = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=us-ascii\r\nX: 1\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    modes, unknown_charset_test,
    testing::Values(mime_mode_case{"pass", -1, ASCII_HEADER, ASCII_HEADER},
                    mime_mode_case{"cut_all", 0, ASCII_HEADER, ASCII_HEADER},
                    mime_mode_case{"replace_charset", 1, ASCII_HEADER, ASCII_HEADER},
                    mime_mode_case{"cut_parameter", 2, ASCII_HEADER, ASCII_HEADER}),
    [](const testing::TestParamInfo<mime_mode_case>& info) { return std::string(info.param.name); });

struct order_case {
    const char* name;
    int order;
    bool mime_declares;  // the Content-Type line names windows-1251
    int used;            // the code page the body must be read in
};

void PrintTo(const order_case& c, std::ostream* os) { *os << c.name; }

class search_order_test : public response_cycle_test, public testing::WithParamInterface<order_case> {};

TEST_P(search_order_test, order_decides_which_declaration_is_used) {
    const order_case& c = GetParam();
    // Three pages are in play: ISO 8859-5 as the default, CP 1251 in the head and CP 866 in the
    // tag. Picking the wrong one garbles the text, so the output tells which was used.
    s_.from_codepage = CODEPAGE_ISO88595;
    s_.search_order = c.order;
    const std::string type = c.mime_declares ? "Content-Type: text/html; charset=windows-1251\r\n"
                                             : "Content-Type: text/html\r\n";
    const std::string body = "<head>" + meta_tag("cp866") + "</head>" + sample(c.used);
    // Both declarations are removed whichever of them was chosen, and even when the order ignores
    // them, since neither would fit the translated text.
    const std::string expected_body = "<head></head>" + sample(CODEPAGE_KOI8);
    const auto out = relay_whole(persistent(type, body));
    EXPECT_EQ(out.output, persistent("Content-Type: text/html\r\n", expected_body));
}

// 1 reads the head and 2 the tag; 3 and 4 read both, with the head first in 3 and the tag first in
// 4. With 0, 9 or -1 neither counts and the default page is used, as it is in order 1 when the
// head names no charset.
INSTANTIATE_TEST_SUITE_P(
    orders, search_order_test,
    testing::Values(order_case{"ignore", 0, true, CODEPAGE_ISO88595}, order_case{"mime_only", 1, true, CODEPAGE_1251},
                    order_case{"meta_only", 2, true, CODEPAGE_866},
                    order_case{"mime_then_meta", 3, true, CODEPAGE_1251},
                    order_case{"mime_then_meta_without_mime", 3, false, CODEPAGE_866},
                    order_case{"meta_then_mime", 4, true, CODEPAGE_866},
                    order_case{"mime_only_without_mime_charset", 1, false, CODEPAGE_ISO88595},
                    order_case{"out_of_range_uses_nothing", 9, true, CODEPAGE_ISO88595},
                    order_case{"negative_uses_nothing", -1, true, CODEPAGE_ISO88595}),
    [](const testing::TestParamInfo<order_case>& info) { return std::string(info.param.name); });

TEST_F(response_cycle_test, meta_charset_replaced_by_the_client_name) {
    s_.meta_cut_mode = 1;
    // cp1251 and koi8-r are both six characters long, so in this case the replacement leaves
    // Content-Length as it was.
    const std::string body = meta_tag("cp1251") + sample(CODEPAGE_1251);
    const std::string expected_body = meta_tag("koi8-r") + sample(CODEPAGE_KOI8);
    EXPECT_EQ(relay_whole(persistent("Content-Type: text/html\r\n", body)).output,
              persistent("Content-Type: text/html\r\n", expected_body));
}

TEST_F(response_cycle_test, meta_charset_parameter_cut) {
    s_.meta_cut_mode = 2;
    const std::string body = meta_tag("windows-1251") + sample(CODEPAGE_1251);
    // The tag shrinks by the 22 bytes of its parameter, from 74 to 52, so with 58 bytes of text
    // the length has to go from 132 to 110.
    const std::string expected_body = "<meta http-equiv=\"Content-Type\" content=\"text/html\">" + sample(CODEPAGE_KOI8);
    EXPECT_EQ(relay_whole(persistent("Content-Type: text/html\r\n", body)).output,
              persistent("Content-Type: text/html\r\n", expected_body));
}

// Compressed bytes the client must get as they are (no-transform) are not
// text whatever the Content-Type says.
class encoded_body_test : public response_cycle_test, public testing::WithParamInterface<const char*> {};

std::string binary_body() {
    // The start holds what the relay would alter in text: a META tag, Russian letters, a
    // lower-case escape and an unfinished one.
    std::string body = meta_tag("windows-1251") + sample(CODEPAGE_1251) + "%e0%";
    // 37 is odd, so the low byte runs through all 256 values before it repeats. 600 rounds
    // therefore include NUL, CR, LF and percent signs.
    for (int i = 0; i < 600; ++i) body.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    return body;
}

TEST_P(encoded_body_test, passes_byte_for_byte_and_the_next_response_is_found) {
    // The charset parameter in this head must stay as well: the response is expected back whole,
    // head and body.
    const std::string encoded = persistent(
        std::string("Content-Type: text/html; charset=windows-1251\r\nCache-Control: no-transform\r\n"
                    "Content-Encoding: ") + GetParam() + "\r\n",
        binary_body());
    const std::string next = persistent("Content-Type: text/html; charset=windows-1251\r\n", sample(CODEPAGE_1251));
    // Pieces of 500 bytes fall across the 736-byte body, and the following head must still be
    // found by counting.
    const auto out = relay(split_every(encoded + next, 500));
    EXPECT_EQ(out.output, encoded + persistent("Content-Type: text/html\r\n", sample(CODEPAGE_KOI8)));
}

// In a list, one coding other than identity is enough to make the body binary, whether it stands
// first or last.
INSTANTIATE_TEST_SUITE_P(codings, encoded_body_test,
                         testing::Values("gzip", "x-gzip", "deflate", "br", "gzip, identity", "identity, gzip"));

TEST_F(response_cycle_test, identity_coding_is_still_text) {
    // The coding name is compared without regard to case and trailing blanks, and the header
    // itself goes out as it was written.
    for (const char* coding : {"identity", "IDENTITY  "}) {
        const std::string lines = std::string("Content-Encoding: ") + coding + "\r\n";
        const std::string response =
            persistent(lines + "Content-Type: text/html; charset=windows-1251\r\n", sample(CODEPAGE_1251));
        EXPECT_EQ(relay_whole(response).output, persistent(lines + "Content-Type: text/html\r\n", sample(CODEPAGE_KOI8)))
            << coding;
    }
}

TEST_F(response_cycle_test, meta_of_a_following_binary_response_is_left_alone) {
    const std::string first = persistent("Content-Type: text/html; charset=windows-1251\r\n", sample(CODEPAGE_1251));
    // Both responses arrive in one receive, so the tag of the image already lies in the buffer
    // while the first is handled. The search must stop at the end of the first body.
    const std::string second = persistent("Content-Type: image/png\r\n", meta_tag("koi8-r") + binary_body());
    const auto out = relay_whole(first + second);
    EXPECT_EQ(out.output, persistent("Content-Type: text/html\r\n", sample(CODEPAGE_KOI8)) + second);
}

TEST_F(response_cycle_test, meta_of_a_following_text_response_is_cut_in_its_own_turn) {
    const std::string first = persistent("Content-Type: text/html; charset=windows-1251\r\n", sample(CODEPAGE_1251));
    // The tag belongs to the second body, whose length falls from 132 to 58. Cutting it during the
    // first response would correct the wrong length.
    const std::string second = persistent("Content-Type: text/html\r\n", meta_tag("windows-1251") + sample(CODEPAGE_1251));
    const auto out = relay_whole(first + second);
    EXPECT_EQ(out.output, persistent("Content-Type: text/html\r\n", sample(CODEPAGE_KOI8)) +
                              persistent("Content-Type: text/html\r\n", sample(CODEPAGE_KOI8)));
}

struct escape_split_case {
    const char* name;
    // For "ab%E0cd", 3 cuts behind the percent sign and 4 behind the E; 3, 1, 1 sends the sign and
    // both digits in separate pieces.
    std::vector<std::size_t> cuts;  // sizes of the pieces the body is sent in
};

void PrintTo(const escape_split_case& c, std::ostream* os) { *os << c.name; }

class response_escape_test : public response_cycle_test, public testing::WithParamInterface<escape_split_case> {};

TEST_P(response_escape_test, split_escape_in_a_text_body_is_joined_and_translated) {
    const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n";
    // CP 1251 E0 is the letter a; its KOI-8 byte is written back as an escape.
    const std::string body = "ab%E0cd" + sample(CODEPAGE_1251);
    std::vector<std::string> chunks = {header};
    for (const std::string& piece : split_at(body, GetParam().cuts)) chunks.push_back(piece);
    // The letter is E0 in CP 1251 and C1 in KOI-8, so %E0 must come out as %C1 wherever it was
    // split.
    const std::string expected = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nab" +
                                 hex_escape(in_codepage("а", CODEPAGE_KOI8)[0]) + "cd" + sample(CODEPAGE_KOI8);
    EXPECT_EQ(relay(chunks).output, expected);
}

INSTANTIATE_TEST_SUITE_P(
    splits, response_escape_test,
    testing::Values(escape_split_case{"whole", {100000}}, escape_split_case{"after_percent", {3}},
                    escape_split_case{"after_first_digit", {4}}, escape_split_case{"percent_digit_digit", {3, 1, 1}}),
    [](const testing::TestParamInfo<escape_split_case>& info) { return std::string(info.param.name); });

class response_end_hold_test : public response_cycle_test, public testing::WithParamInterface<const char*> {};

// An escape start is held for the next bytes, but these belong to another response. The hold has
// to end with the count, or the tail would be late, lost or joined to the next head.
TEST_P(response_end_hold_test, escape_start_at_the_end_of_a_counted_response_goes_out_unjoined) {
    const std::string tail = GetParam();
    // The tail is part of the counted body, so the length is 59 or 60 and stays the same after
    // translation. %e keeps its lower case because it is not a complete escape.
    const std::string first = persistent("Content-Type: text/plain; charset=windows-1251\r\n", sample(CODEPAGE_1251) + tail);
    const std::string second = persistent("Content-Type: text/plain; charset=windows-1251\r\n", sample(CODEPAGE_1251));
    const std::string expected = persistent("Content-Type: text/plain\r\n", sample(CODEPAGE_KOI8) + tail) +
                                 persistent("Content-Type: text/plain\r\n", sample(CODEPAGE_KOI8));
    // Split at the end of the first response, so its last bytes are held.
    EXPECT_EQ(relay({first, second}).output, expected);
    EXPECT_EQ(relay_whole(first + second).output, expected);
    // The head has 87 bytes and the cut at 70 falls inside its Content-Length line, so the head is
    // completed by the same receive that brings the tail.
    EXPECT_EQ(relay({first.substr(0, 70), first.substr(70), second}).output, expected);
}

INSTANTIATE_TEST_SUITE_P(tails, response_end_hold_test, testing::Values("%", "%4", "%e"));

TEST_F(response_cycle_test, all_translate_translates_every_byte_at_once) {
    s_.translate_all = 1;
    // The head names koi8-r and a length of 5, while the body is CP 1251 and far longer. Both are
    // ignored in this mode: the head goes out unaltered and the text is translated throughout.
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=koi8-r\r\nContent-Length: 5\r\n\r\n";
    // Every call ends a response here, so an escape split between two
    // receives goes out unjoined; a whole one is translated.
    const std::vector<std::string> chunks = {header, sample(CODEPAGE_1251) + "%E0" + sample(CODEPAGE_1251) + "%",
                                             "E0" + sample(CODEPAGE_1251)};
    const std::string expected = header + sample(CODEPAGE_KOI8) + hex_escape(in_codepage("а", CODEPAGE_KOI8)[0]) +
                                 sample(CODEPAGE_KOI8) + "%E0" + sample(CODEPAGE_KOI8);
    const auto out = relay(chunks);
    EXPECT_EQ(out.output, expected);
    // The head is sent by the first step instead of being held for analysis.
    EXPECT_EQ(out.results.front(), RECV_SEND);
}

class switched_all_translate_test : public response_cycle_test, public testing::WithParamInterface<bool> {};

// The mode changes while a complete response still waits in the buffer. The next step must deliver
// it although the socket brings nothing new.
TEST_P(switched_all_translate_test, bytes_waiting_after_a_response_are_handed_over) {
    const bool closed_first = GetParam();
    const std::string first = persistent("Content-Type: text/plain; charset=windows-1251\r\n", sample(CODEPAGE_1251));
    const std::string second = persistent("Content-Type: text/plain; charset=windows-1251\r\n", sample(CODEPAGE_1251));
    std::string second_translated = second;
    // The whole response is translated as one block, head included. The head is ASCII and comes
    // out the same, so its charset parameter stays, unlike in the first response.
    translate_block(second_translated.data(), static_cast<int>(second.size()), 1, CODEPAGE_1251, s_.current_tables());

    scripted_cycle cycle(1, s_);
    std::string output;
    cycle.write(first + second);
    ASSERT_EQ(cycle.step(output), RECV_SEND);
    EXPECT_EQ(output, persistent("Content-Type: text/plain\r\n", sample(CODEPAGE_KOI8)));
    // From here on the step must no longer analyse, yet it has to take over what the analysing
    // mode left behind.
    s_.translate_all = 1;
    // Run with the peer open and closed: in the closed case the waiting bytes must go out before
    // the end is reported.
    if (closed_first) cycle.close_peer();
    output.clear();
    ASSERT_EQ(cycle.step(output), RECV_SEND);
    EXPECT_EQ(output, second_translated);
    cycle.close_peer();
    EXPECT_EQ(cycle.step(output), RECV_EOF);
}

INSTANTIATE_TEST_SUITE_P(peer, switched_all_translate_test, testing::Values(false, true));

TEST_F(response_cycle_test, close_with_nothing_buffered_ends_at_once) {
    scripted_cycle cycle(1, s_);
    std::string output;
    cycle.close_peer();
    // An orderly close with an empty buffer is an end, not an error, and needs no extra step.
    EXPECT_EQ(cycle.step(output), RECV_EOF);
    EXPECT_EQ(output, "");
}

TEST_F(response_cycle_test, bytes_buffered_at_the_close_go_out_before_the_end) {
    const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=windows-1251\r\n\r\n";
    scripted_cycle cycle(1, s_);
    std::string output;
    cycle.write(header + sample(CODEPAGE_1251));
    // No length is given, so nothing tells that the response is complete until the peer closes.
    EXPECT_EQ(cycle.step(output), RECV_EMPTY);
    cycle.close_peer();
    EXPECT_EQ(cycle.step(output), RECV_SEND);
    EXPECT_EQ(output, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + sample(CODEPAGE_KOI8));
    EXPECT_EQ(cycle.step(output), RECV_EOF);
}

TEST_F(response_cycle_test, abort_flag_drops_what_arrived) {
    scripted_cycle cycle(1, s_);
    std::string output;
    cycle.write(persistent("Content-Type: text/plain\r\n", "x"));
    // The flag is set after a complete response has been written, so the empty output shows that
    // the flag outranks bytes ready to be read.
    cycle.abort_flag() = 1;
    EXPECT_EQ(cycle.step(output), RECV_ERROR);
    EXPECT_EQ(output, "");
}

// An empty handler is needed: with SIG_IGN the receive would not be interrupted, and the default
// action of SIGUSR2 would end the process.
void ignore_signal(int) {}

TEST_F(response_cycle_test, interrupted_receive_holds_and_loses_nothing) {
    // In this mode bytes go out as soon as they arrive, so after the interruption a single step
    // shows whether the cycle still works.
    s_.translate_all = 1;
    struct sigaction action {};
    action.sa_handler = ignore_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: the receive returns with EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    scripted_cycle cycle(1, s_);
    std::string output;
    std::atomic<bool> returned{false};
    // Taken here because inside the lambda pthread_self would name the interrupting thread.
    const pthread_t receiver = pthread_self();
    std::thread interrupter([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // One signal could arrive before the receive has begun to wait and be lost, so it is
        // repeated every 5 ms until the step returns. The deadline bounds the signalling.
        while (!returned && std::chrono::steady_clock::now() < deadline) {
            pthread_kill(receiver, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int interrupted = cycle.step(output);
    // Set before the join, which would otherwise wait until the deadline runs out.
    returned = true;
    interrupter.join();
    // The old handler comes back after the join. A signal sent after restoring the default action
    // would kill the test process.
    sigaction(SIGUSR2, &previous, nullptr);

    // An interruption is neither an end nor an error: the caller is told to hold and may step
    // again on the same stream.
    EXPECT_EQ(interrupted, RECV_HOLD);
    EXPECT_EQ(output, "");
    cycle.write(sample(CODEPAGE_1251));
    EXPECT_EQ(cycle.step(output), RECV_SEND);
    EXPECT_EQ(output, sample(CODEPAGE_KOI8));
}

class huge_length_test : public response_cycle_test, public testing::WithParamInterface<const char*> {};

TEST_P(huge_length_test, is_counted_without_overflow) {
    const std::string header = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=windows-1251\r\n"
                                           "Content-Length: ") + GetParam() + "\r\n\r\n";
    // The 3480 bytes of text stay far below the announced length and the close ends the body. All
    // of it must be treated as this response's text.
    const auto out = relay(split_every(header + sample(CODEPAGE_1251, 60), 700));
    EXPECT_EQ(out.output, std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ") + GetParam() +
                              "\r\n\r\n" + sample(CODEPAGE_KOI8, 60));
}

// The values lie around the 32-bit limits: 2147483648 would turn negative as a signed count and
// 4294967296 would become 0, a response without a body. The last one exceeds 64 bits, and its
// digits must still be passed on unchanged.
INSTANTIATE_TEST_SUITE_P(lengths, huge_length_test,
                         testing::Values("2147483646", "2147483647", "2147483648", "4294967296",
                                         "99999999999999999999999999"));

TEST_F(response_cycle_test, length_beyond_32_bits_is_corrected_exactly) {
    const std::string tag = meta_tag_of_size("windows-1251", 80);
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000000000\r\n\r\n";
    const auto out = relay(split_every(header + tag + sample(CODEPAGE_1251, 60), 900));
    // 5000000000 - 80 = 4999999920. A count kept in 32 bits would have wrapped to 705032704 and
    // given 705032624 here.
    EXPECT_EQ(out.output, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 4999999920\r\n\r\n" +
                              sample(CODEPAGE_KOI8, 60));
}

}  // namespace
