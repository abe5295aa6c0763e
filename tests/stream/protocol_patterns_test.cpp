// What the protocol patterns recognise, and the Host line texts.
#include <gtest/gtest.h>

#include <string>

#include "stream/framing/protocol_patterns.h"
#include "tests/stream/stream_harness.h"

namespace {

// Checks which stretch of a text each protocol pattern matches, and what the builders of the Host
// pattern and the Host line return. Most checks go through matched(), which turns the stretch
// found into a string, so a wrong start or end shows as well as a missing match. The compiled
// patterns are globals shared by the tests. A test that releases them or compiles the Host pattern
// for other values therefore compiles them again before it ends.
class protocol_patterns_test : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(prepare_stream_environment()); }

    static std::string matched(const regexp_ptr& pattern, const std::string& text) {
        text_stretch found;
        if (!find_pattern(pattern.get(), text.c_str(), found)) return "<none>";
        return text.substr(static_cast<std::size_t>(found.start), static_cast<std::size_t>(found.end - found.start));
    }
};

TEST_F(protocol_patterns_test, text_types_are_recognised_in_any_case) {
    EXPECT_EQ(matched(CONTENT_FLAG, "X\r\nContent-Type: TEXT/HTML\r\n"), "\nContent-Type: TEXT/HTML\r");
    EXPECT_NE(matched(CONTENT_FLAG, "X\ncontent-type: text/plain; charset=koi8-r\n"), "<none>");
    EXPECT_NE(matched(CONTENT_FLAG, "X\nContent-Type: application/x-www-form-urlencoded\n"), "<none>");
    // A form type matches only without a parameter: the same charset that text/plain may carry
    // above makes this line a miss.
    EXPECT_EQ(matched(CONTENT_FLAG, "X\nContent-Type: application/x-www-form-urlencoded; charset=koi8-r\n"),
              "<none>");
    EXPECT_EQ(matched(CONTENT_FLAG, "X\nContent-Type: image/png\n"), "<none>");
}

TEST_F(protocol_patterns_test, a_charset_value_ends_at_a_quote_or_control_byte) {
    EXPECT_EQ(matched(MIME_FLAG, "X\r\nContent-Type: text/html; charset=windows-1251\r\nY"),
              "\nContent-Type: text/html; charset=windows-1251\r");
    EXPECT_EQ(matched(META_FLAG, "a<META HTTP-EQUIV='content-type' CONTENT=\"text/html; charset=koi8-r\">b"),
              "<META HTTP-EQUIV='content-type' CONTENT=\"text/html; charset=koi8-r\">");
    EXPECT_EQ(matched(CHARSET_SUBSTRING, "text/html; charset=koi8-r\"x"), "; charset=koi8-r");
    // The literal is cut in two because a hex escape takes every hex digit that follows, so 866
    // would otherwise become part of it. The match stops in front of byte E9.
    EXPECT_EQ(matched(CHARSET_SUBSTRING, "text/html;  charset=cp\xE9" "866"), ";  charset=cp");
}

TEST_F(protocol_patterns_test, charset_names_detect_their_code_pages) {
    const struct {
        const char* name;
        int index;
    } names[] = {{"koi8", 0},        {"KOI-8", 0},     {"koi 8 r", 0},     {"cp1251", 1}, {"win-1251", 1},
                 {"windows-1251", 1}, {"ansi 1251", 1}, {"iso-8859-5", 2}, {"ISO88595", 2}, {"YOUR", 3},
                 {"cp866", 4},       {"alt-866", 4},   {"ibm866", 4}};
    for (const auto& n : names) {
        int detected = -1;
        text_stretch found;
        // The first pattern that matches wins, so the order of table_exp matters as well as the
        // patterns; a name that none matches leaves -1.
        for (int i = 0; i < CODEPAGE_COUNT && detected < 0; ++i) {
            if (find_pattern(table_exp[i].get(), n.name, found)) detected = i;
        }
        EXPECT_EQ(detected, n.index) << n.name;
    }
    text_stretch found;
    // YOUR on its own is detected above as index 3, yet inside this longer text no pattern may
    // find a code page.
    for (const auto& pattern : table_exp) EXPECT_FALSE(find_pattern(pattern.get(), "your us-ascii", found));
}

TEST_F(protocol_patterns_test, length_line_is_matched_with_its_line_ends) {
    EXPECT_EQ(matched(LENGTH_SUBSTRING, "X\r\nContent-Length:  42 \r\n"), "\nContent-Length:  42 \r");
}

TEST_F(protocol_patterns_test, keep_alive_line_is_matched_whole) {
    EXPECT_EQ(matched(LIFE_FLAG, "GET / HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: a\r\n"),
              "Proxy-Connection: Keep-Alive\r\n");
}

TEST_F(protocol_patterns_test, host_pattern_brackets_letters_and_escapes_dots) {
    EXPECT_EQ(make_host_pattern("Local.host-1"), "[Ll][Oo][Cc][Aa][Ll]\\.[Hh][Oo][Ss][Tt]-1");
    EXPECT_EQ(make_host_pattern("127.0.0.1"), "127\\.0\\.0\\.1");
    // Only ASCII letters get a bracket pair; a byte above 7F is copied as it is.
    EXPECT_EQ(make_host_pattern("\xE9x"), "\xE9[Xx]");
    EXPECT_EQ(make_host_pattern(""), "");
}

TEST_F(protocol_patterns_test, host_format_text_names_host_address_and_port) {
    EXPECT_EQ(host_format_text("localhost", "127.0.0.1", 8080),
              "[Hh][Oo][Ss][Tt]: *(([Ll][Oo][Cc][Aa][Ll][Hh][Oo][Ss][Tt])|(127\\.0\\.0\\.1)):8080 *\\\r?\\\n");
    // For port 80 the port becomes an optional group, since a client may leave the default port
    // out of its Host line.
    EXPECT_EQ(host_format_text("a", "1.2", 80), "[Hh][Oo][Ss][Tt]: *(([Aa])|(1\\.2))(:80)? *\\\r?\\\n");
}

TEST_F(protocol_patterns_test, host_format_matches_only_this_relay) {
    // The fixture compiled the pattern for localhost / 127.0.0.1 port 8080.
    EXPECT_EQ(matched(HOST_FORMAT, "GET / HTTP/1.1\r\nHost: LocalHost:8080\r\n"), "Host: LocalHost:8080\r\n");
    EXPECT_EQ(matched(HOST_FORMAT, "x\nHost: 127.0.0.1:8080\n"), "Host: 127.0.0.1:8080\n");
    // The dots are escaped in the pattern, so they don't stand for just any character.
    EXPECT_EQ(matched(HOST_FORMAT, "x\nHost: 127x0x0x1:8080\n"), "<none>");
    EXPECT_EQ(matched(HOST_FORMAT, "x\nHost: localhost\r\n"), "<none>");
    EXPECT_EQ(matched(HOST_FORMAT, "x\nHost: localhost:80\r\n"), "<none>");
    EXPECT_EQ(matched(HOST_FORMAT, "x\nHost: example.org:8080\r\n"), "<none>");

    // Compiling replaces the shared HOST_FORMAT. With port 80 a Host line matches with or without
    // :80, and the line for 8080 that matched before no longer does.
    ASSERT_TRUE(compile_host_format(host_format_text("localhost", "127.0.0.1", 80)));
    EXPECT_NE(matched(HOST_FORMAT, "x\nHost: localhost\r\n"), "<none>");
    EXPECT_NE(matched(HOST_FORMAT, "x\nHost: localhost:80\r\n"), "<none>");
    EXPECT_EQ(matched(HOST_FORMAT, "x\nHost: localhost:8080\r\n"), "<none>");
    // Puts the pattern for port 8080 back for whatever uses HOST_FORMAT next.
    ASSERT_TRUE(compile_host_format(host_format_text("localhost", "127.0.0.1", 8080)));
}

TEST_F(protocol_patterns_test, a_host_name_that_breaks_the_pattern_does_not_compile) {
    // The parenthesis in the name goes into the pattern unescaped and is never closed, so
    // compiling reports false. The good pattern is compiled again right after.
    EXPECT_FALSE(compile_host_format(host_format_text("bad(host", "127.0.0.1", 8080)));
    EXPECT_TRUE(compile_host_format(host_format_text("localhost", "127.0.0.1", 8080)));
}

TEST_F(protocol_patterns_test, host_line_carries_the_port_unless_it_is_80) {
    EXPECT_EQ(make_host_line("origin.test", 80), "Host: origin.test\r\n");
    EXPECT_EQ(make_host_line("origin.test", 3128), "Host: origin.test:3128\r\n");
    // The host is copied as plain text, so percent signs in it are not taken as format directives.
    EXPECT_EQ(make_host_line("%s%n", 3128), "Host: %s%n:3128\r\n");
}

TEST_F(protocol_patterns_test, host_line_leaves_out_the_port_only_when_it_is_the_default_given) {
    EXPECT_EQ(make_host_line("origin.test", 443, 443), "Host: origin.test\r\n");
    // With 443 as the default, port 80 is no longer special and has to be written out.
    EXPECT_EQ(make_host_line("origin.test", 80, 443), "Host: origin.test:80\r\n");
    EXPECT_EQ(make_host_line("origin.test", 8443, 443), "Host: origin.test:8443\r\n");
}

TEST_F(protocol_patterns_test, patterns_can_be_released_and_compiled_again) {
    release_fixed_patterns();
    text_stretch found;
    EXPECT_FALSE(find_pattern(LENGTH_SUBSTRING.get(), "a\r\nContent-Length: 5\r\n", found));
    // A null result means that every pattern compiled. The Host pattern is compiled by a separate
    // call, because its text depends on the relay's names and port.
    EXPECT_EQ(compile_fixed_patterns(), nullptr);
    EXPECT_TRUE(compile_host_format(host_format_text("localhost", "127.0.0.1", 8080)));
    EXPECT_TRUE(find_pattern(LENGTH_SUBSTRING.get(), "a\r\nContent-Length: 5\r\n", found));
    // The match starts at the line feed, offset 2. The 17 characters of the field fill 3 to 19 and
    // the carriage return is at 20, so the end is 21.
    EXPECT_EQ(found.start, 2);
    EXPECT_EQ(found.end, 21);
}

}  // namespace
