// The request side of the receive cycle: Keep-Alive and Host rewrites,
// byte and escape translation, and escapes held across receives.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "stream/framing/protocol_patterns.h"
#include "tests/stream/stream_harness.h"

namespace {

using request_cycle_test = cycle_test<2>;

// The name doubles as the suffix of the generated test, so it must be unique in its suite and hold
// no blanks or punctuation. proxy_port shapes the new Host line: 80 is left out of it, 3128 gives
// origin.test:3128.
struct host_case {
    const char* name;
    std::uint16_t proxy_port;
    std::string request;
    std::string expected;
};

// googletest finds this overload through the namespace of its argument and prints the case name in
// a failure instead of the bytes of the struct.
void PrintTo(const host_case& c, std::ostream* os) { *os << c.name; }

class host_rewrite_test : public request_cycle_test, public testing::WithParamInterface<host_case> {};

TEST_P(host_rewrite_test, host_line_naming_the_relay_is_replaced) {
    // The replacement carries its own line end, which is why trailing blanks of the old line
    // vanish and a lone LF turns into CRLF, while the lines around it keep the ends they came
    // with.
    process.host_line = make_host_line("origin.test", GetParam().proxy_port);
    EXPECT_EQ(relay_whole(GetParam().request).output, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    requests, host_rewrite_test,
    testing::Values(
        host_case{"default_port", 80, "GET / HTTP/1.1\r\nHost: localhost:8080\r\nAccept: */*\r\n\r\n",
                  "GET / HTTP/1.1\r\nHost: origin.test\r\nAccept: */*\r\n\r\n"},
        host_case{"upstream_port", 3128, "GET / HTTP/1.1\r\nHost: localhost:8080\r\n\r\n",
                  "GET / HTTP/1.1\r\nHost: origin.test:3128\r\n\r\n"},
        host_case{"address_in_upper_case_header", 80, "GET / HTTP/1.1\r\nHOST: 127.0.0.1:8080  \r\n\r\n",
                  "GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n"},
        host_case{"lone_lf_becomes_crlf", 80, "GET / HTTP/1.0\nHost: LOCALHOST:8080\nAccept: x\n\n",
                  "GET / HTTP/1.0\nHost: origin.test\r\nAccept: x\n\n"},
        host_case{"other_host_unchanged", 80, "GET / HTTP/1.1\r\nHost: example.org:8080\r\n\r\n",
                  "GET / HTTP/1.1\r\nHost: example.org:8080\r\n\r\n"},
        host_case{"wrong_port_unchanged", 80, "GET / HTTP/1.1\r\nHost: localhost:8081\r\n\r\n",
                  "GET / HTTP/1.1\r\nHost: localhost:8081\r\n\r\n"},
        host_case{"first_line_of_a_block_only", 80,
                  "GET / HTTP/1.1\r\nHost: localhost:8080\r\nHost: localhost:8080\r\n\r\n",
                  "GET / HTTP/1.1\r\nHost: origin.test\r\nHost: localhost:8080\r\n\r\n"}),
    [](const testing::TestParamInfo<host_case>& info) { return std::string(info.param.name); });

TEST_F(request_cycle_test, host_is_left_alone_when_the_option_is_off) {
    options.ReplaceHost = 0;
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost:8080\r\n\r\n";
    EXPECT_EQ(relay_whole(request).output, request);
}

TEST_F(request_cycle_test, host_line_split_between_receives_passes_unchanged) {
    // Neither piece holds the complete line, so neither matches. The rewrite works on a line that
    // lies within one receive.
    EXPECT_EQ(relay({"GET / HTTP/1.1\r\nHost: local", "host:8080\r\n\r\n"}).output,
              "GET / HTTP/1.1\r\nHost: localhost:8080\r\n\r\n");
}

TEST_F(request_cycle_test, host_is_replaced_in_a_request_filling_the_buffer) {
    // The new line is longer than the old: the receive left room for it.
    process.host_line = make_host_line("a-much-longer-upstream-name.example", 3128);
    // The Host line grows from 22 to 48 bytes, 26 more, while Content-Length stays 5000 because it
    // counts the body alone.
    const std::string head = "POST /form HTTP/1.1\r\nHost: localhost:8080\r\nContent-Length: 5000\r\n\r\n";
    const std::string body(5000, 'x');
    const std::string expected = "POST /form HTTP/1.1\r\nHost: a-much-longer-upstream-name.example:3128\r\nContent-Length: 5000\r\n\r\n" + body;
    EXPECT_EQ(relay_whole(head + body).output, expected);
}

TEST_F(request_cycle_test, host_line_longer_than_the_room_is_not_written) {
    // This line has 6 + 2500 + 2 = 2508 bytes and takes the place of one of 22, so a rewrite adds
    // 2486. The short request grows from 40 to 2526 bytes and fits.
    process.host_line = "Host: " + std::string(2500, 'h') + "\r\n";
    const std::string host = "Host: localhost:8080\r\n";
    const std::string short_request = "GET / HTTP/1.1\r\n" + host + "\r\n";
    EXPECT_EQ(relay_whole(short_request).output, "GET / HTTP/1.1\r\n" + process.host_line + "\r\n");
    // This request has 16 + 22 + 2700 + 4 = 2742 bytes and would grow to 5228. Without room for
    // that the old line stays complete, neither cut nor half replaced.
    const std::string long_request = "GET / HTTP/1.1\r\n" + host + std::string(2700, 'y') + "\r\n\r\n";
    EXPECT_EQ(relay_whole(long_request).output, long_request);
}

TEST_F(request_cycle_test, a_host_line_as_long_as_the_buffer_passes) {
    // The Host line alone has 3108 bytes and names another host, so looking for its distant end
    // must not change or drop a byte.
    const std::string request = "GET / HTTP/1.1\r\nHost: " + std::string(3100, 'a') + "\r\n\r\n";
    EXPECT_EQ(relay_whole(request).output, request);
}

TEST_F(request_cycle_test, first_keep_alive_line_of_a_block_is_cut) {
    options.CutAlive = 1;
    options.ReplaceHost = 0;
    // Two lines mention Keep-Alive. The first goes together with its line end, and the second
    // shows that the search does not go on.
    const std::string request =
        "GET / HTTP/1.1\r\nKeep-Alive: 300\r\nProxy-Connection: Keep-Alive\r\nHost: localhost:8080\r\n\r\n";
    EXPECT_EQ(relay_whole(request).output,
              "GET / HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: localhost:8080\r\n\r\n");
}

TEST_F(request_cycle_test, keep_alive_is_cut_before_the_host_is_replaced) {
    options.CutAlive = 1;
    // Cutting the 24 bytes of the Connection line moves the Host line forward, so the second
    // rewrite has to find it at its new place.
    const std::string request = "GET / HTTP/1.1\r\nConnection: keep-alive\r\nHost: localhost:8080\r\n\r\n";
    EXPECT_EQ(relay_whole(request).output, "GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n");
}

// The client writes KOI-8, the server reads CP 1251: KOI-8 C1 and CP 1251
// E0 are both the letter a.
struct escape_case {
    const char* name;
    // Pieces handed to relay in order; the places where they break are what the cases differ in.
    std::vector<std::string> chunks;
    std::string expected;
};

void PrintTo(const escape_case& c, std::ostream* os) { *os << c.name; }

class request_escape_test : public request_cycle_test, public testing::WithParamInterface<escape_case> {};

// An escape start at the end of a piece is held until the next piece decides it, or goes out as it
// came when the stream closes.
TEST_P(request_escape_test, escapes_are_translated_across_receives) {
    EXPECT_EQ(relay(GetParam().chunks).output, GetParam().expected);
}

// In "%%" the first sign cannot start an escape and passes, while the second joins C1 to become
// %E0. %4a stands for an ASCII byte, whose value stays, yet its digits are written anew and come
// out as %4A.
INSTANTIATE_TEST_SUITE_P(
    splits, request_escape_test,
    testing::Values(
        escape_case{"whole", {"q=%C1&r=\xC1"}, "q=%E0&r=\xE0"},
        escape_case{"percent_held", {"q=%", "C1&"}, "q=%E0&"},
        escape_case{"digit_held", {"q=%C", "1&"}, "q=%E0&"},
        escape_case{"percent_then_single_digit", {"q=%", "C", "1&"}, "q=%E0&"},
        escape_case{"two_percent_signs", {"q=%%", "C1"}, "q=%%E0"},
        escape_case{"lower_case_digits_come_out_upper", {"q=%4a%c1"}, "q=%4A%E0"},
        escape_case{"not_an_escape", {"q=%G1%C"}, "q=%G1%C"},
        escape_case{"percent_held_at_close", {"q=%"}, "q=%"},
        escape_case{"digit_held_at_close", {"q=%C"}, "q=%C"},
        escape_case{"pair_held_at_close", {"q=%", "C"}, "q=%C"}),
    [](const testing::TestParamInfo<escape_case>& info) { return std::string(info.param.name); });

TEST_F(request_cycle_test, without_hex_translation_escapes_pass_as_plain_bytes) {
    s_.translate_hex = 0;
    // The raw byte C1 is still translated to E0. The last percent sign is not held for joining:
    // the C1 after it is two plain ASCII characters here, and the lower-case c1 keeps its case.
    EXPECT_EQ(relay({"q=%c1&r=\xC1%", "C1"}).output, "q=%c1&r=\xE0%C1");
}

TEST_F(request_cycle_test, request_uses_the_code_page_it_is_given) {
    scripted_cycle cycle(2, s_);
    // The page is set on the buffer itself, after construction, so the result shows that the
    // translation reads it from there.
    cycle.buffer().codepage = CODEPAGE_866;
    std::string output;
    cycle.write("\xC1");
    // One step without a close is enough: a request is handed over at once, with no head to wait
    // for.
    EXPECT_EQ(cycle.step(output), RECV_SEND);
    EXPECT_EQ(output, in_codepage("а", CODEPAGE_866));
}

}  // namespace
