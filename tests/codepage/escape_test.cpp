/*
 * Feeds translate_escapes chunk by chunk and checks what goes out, what is held for the next chunk
 * and which table was used. The fixture keeps one escape_state across receive() calls, and
 * end_of_response() empties it, so each table row starts from a fresh state. The tables map bytes
 * to themselves except for a few, which makes a translated escape easy to tell from one passed on.
 * The last two tests call utf8_escape_run and the hex digit helpers directly.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "codepage/codepage.h"
#include "codepage/escape.h"

namespace {

constexpr int SERVER_PAGE = CODEPAGE_1251;

// A request-side buffer run like the receive cycle: each chunk is received
// held_count bytes after the buffered bytes, translate_escapes runs on it,
// and the resulting block is sent and dropped.
class escape_test : public testing::Test {
protected:
    void SetUp() override {
        for (int f = 0; f < CODEPAGE_COUNT; ++f) {
            for (int b = 0; b < 256; ++b) {
                tables_.request_tables[f][b] = static_cast<std::uint8_t>(b);
                tables_.response_tables[f][b] = static_cast<std::uint8_t>(b);
            }
        }
        // 0xC1 becomes 0xE1 in requests but 0xF1 in responses, so the result tells which direction
        // was applied.
        tables_.request_tables[SERVER_PAGE][0xC1] = 0xE1;
        tables_.request_tables[SERVER_PAGE][0xE1] = 0xC1;
        tables_.response_tables[SERVER_PAGE][0xC1] = 0xF1;
        // Escapes take the same maps here.
        tables_.request_escapes = tables_.request_tables;
        tables_.response_escapes = tables_.response_tables;
    }

    // Returns the block that goes out after this chunk.
    std::string receive(std::string_view chunk, bool may_hold = true, int direction = 2) {
        // Marks the free bytes in front, so a held byte not written back shows.
        data_.fill('#');
        // The gap of held_count bytes is where translate_escapes writes the held bytes back. With
        // "%" held, "C1b" is put at offset 1 and goes out from offset 0 as "%E1b".
        char* at = data_.data() + data_length_ + e_.held_count;
        std::memcpy(at, chunk.data(), chunk.size());
        // The block describes the new chunk alone on entry; the call changes start and length to
        // cover the bytes that may go out.
        e_.block_start = at;
        e_.block_length = static_cast<std::int32_t>(chunk.size());
        translate_escapes(e_, may_hold, direction, SERVER_PAGE, tables_);
        // A block that has bytes must begin right behind the buffered ones. When all is held there
        // is nothing to send, and the start is not looked at.
        if (e_.block_length > 0) {
            EXPECT_EQ(e_.block_start, data_.data() + data_length_) << "after chunk '" << chunk << "'";
        }
        data_length_ += e_.block_length;
        std::string sent(data_.data(), static_cast<std::size_t>(data_length_));
        // The held bytes survive this only in e_, since the next call overwrites the whole buffer
        // with '#'.
        data_length_ = 0;
        return sent;
    }

    // What a counted response's end hands over unjoined.
    std::string end_of_response() {
        // ESCAPE_MAX_HELD is the room needed for whatever can be held; taking the bytes also
        // resets the state.
        std::array<char, ESCAPE_MAX_HELD> out{};
        const int count = take_held_bytes(e_, out.data());
        EXPECT_EQ(e_.held_count, 0);
        EXPECT_EQ(e_.state, ESCAPE_NONE);
        return std::string(out.data(), static_cast<std::size_t>(count));
    }

    std::array<char, 3073> data_{};
    std::int32_t data_length_ = 0;
    escape_state e_;
    translation_tables tables_;
};

// sent has one entry for each chunk, empty where the whole chunk was held, and held is what is
// left at the end.
struct split_case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<std::string> sent;
    std::string held;
};

TEST_F(escape_test, escapes_and_splits_across_blocks) {
    // A block ending in a percent and a digit sends the percent and holds only the digit: "a%C"
    // gives "a%", then "1b" gives "E1b". A single digit that arrives after a held percent keeps
    // both held, so "a%", "C", "1b" sends "a", nothing and "%E1b".
    const split_case cases[] = {
        {"lower-case digits come out upper-case", {"a=%4a&b=%c1"}, {"a=%4A&b=%E1"}, ""},
        {"no escape without two hex digits", {"x%G1y%4Gz%%"}, {"x%G1y%4Gz%"}, "%"},
        {"bytes above 127 are no digits", {"%\xC1\xC1."}, {"%\xC1\xC1."}, ""},
        {"double percent", {"%%C1"}, {"%%E1"}, ""},
        {"percent at the end joins the next block", {"a%", "C1b"}, {"a", "%E1b"}, ""},
        {"percent and digit at the end", {"a%C", "1b"}, {"a%", "E1b"}, ""},
        {"a single digit in between", {"a%", "C", "1b"}, {"a", "", "%E1b"}, ""},
        {"two percent signs at the end", {"a%%", "C1"}, {"a%", "%E1"}, ""},
        {"held percent, then a percent alone", {"%", "%", "C1"}, {"", "", "%%E1"}, ""},
        {"held pair completed by a non-digit", {"%", "C", "x"}, {"", "", "%Cx"}, ""},
        {"held digit completed by a non-digit", {"%C", "xy"}, {"%", "Cxy"}, ""},
        {"held percent, then a new split escape", {"%", "C1%4"}, {"", "%E1%"}, "4"},
        {"held percent at a counted end", {"ab%"}, {"ab"}, "%"},
        {"held digit at a counted end", {"ab%C"}, {"ab%"}, "C"},
        {"held pair at a counted end", {"ab%", "C"}, {"ab", ""}, "%C"},
    };
    for (const split_case& c : cases) {
        e_ = escape_state{};
        std::vector<std::string> sent;
        for (const std::string& chunk : c.chunks) {
            sent.push_back(receive(chunk));
        }
        EXPECT_EQ(sent, c.sent) << c.what;
        EXPECT_EQ(end_of_response(), c.held) << c.what;
    }
}

TEST_F(escape_test, nothing_is_held_unless_allowed) {
    EXPECT_EQ(receive("ab%C", false), "ab%C");
    EXPECT_EQ(receive("ab%", false), "ab%");
    EXPECT_EQ(e_.held_count, 0);
    // A percent held from before goes out with a one-byte block too.
    EXPECT_EQ(receive("a%"), "a");
    // One byte comes in and two go out, as the held percent is put in front even though nothing
    // may be held any more.
    EXPECT_EQ(receive("C", false), "%C");
    EXPECT_EQ(end_of_response(), "");
}

TEST_F(escape_test, empty_block_keeps_the_carry) {
    EXPECT_EQ(receive("a%"), "a");
    // An empty block must neither release nor lose the held percent, or the "C1" below would no
    // longer complete it.
    e_.block_length = 0;
    translate_escapes(e_, true, 2, SERVER_PAGE, tables_);
    EXPECT_EQ(e_.state, ESCAPE_HELD_PERCENT);
    EXPECT_EQ(e_.held_count, 1);
    EXPECT_EQ(receive("C1"), "%E1");
}

TEST_F(escape_test, direction_selects_the_table) {
    struct direction_case {
        int direction;
        const char* expected;
    };
    // Direction 1 is the response and 2 the request. Other values leave the text alone, down to
    // the lower-case digit that a translation would turn upper-case.
    const direction_case cases[] = {{1, "%F1"}, {2, "%E1"}, {0, "%c1"}, {3, "%c1"}};
    for (const direction_case& c : cases) {
        e_ = escape_state{};
        EXPECT_EQ(receive("%c1", true, c.direction), c.expected) << "direction " << c.direction;
    }
}

// In responses a run of escapes that is one UTF-8 character goes out as it
// came, also when receives split it; anything else is translated.
TEST_F(escape_test, utf8_runs_in_responses_stay_as_they_are) {
    // Both bytes of %D0%B1 get a different value in responses, so a run that was kept can be told
    // from one translated escape by escape.
    tables_.response_escapes[SERVER_PAGE][0xD0] = 0xF0;
    tables_.response_escapes[SERVER_PAGE][0xB1] = 0xB2;
    // Unlike in requests, the whole start of a possible run is held: "%E2%8" and "2" send nothing
    // until "%AC!" completes nine characters. Once the start proves to be no run, its complete
    // escapes are translated, so "%D0" before "%41" goes out as "%F0".
    const split_case cases[] = {
        {"a whole run", {"q=%D0%B1&"}, {"q=%D0%B1&"}, ""},
        {"lower-case digits keep their case in a run", {"%d0%b1"}, {"%d0%b1"}, ""},
        {"a lead without its follower is translated", {"%D0x"}, {"%F0x"}, ""},
        {"a follower alone is translated", {"%B1"}, {"%B2"}, ""},
        {"a lead before a byte that follows none", {"%D0%C1"}, {"%F0%F1"}, ""},
        {"split after the lead", {"q=%D0", "%B1&"}, {"q=", "%D0%B1&"}, ""},
        {"split inside the follower", {"%D0%B", "1"}, {"", "%D0%B1"}, ""},
        {"split after the lead's first digit", {"%D", "0%B1"}, {"", "%D0%B1"}, ""},
        {"split twice in a three-byte run", {"%E2%8", "2", "%AC!"}, {"", "", "%E2%82%AC!"}, ""},
        {"a held start that is no run is translated", {"%D0", "%41"}, {"", "%F0%41"}, ""},
        {"a held start at a counted end goes out escape by escape", {"ab%D0%B"}, {"ab"}, "%F0%B"},
    };
    for (const split_case& c : cases) {
        e_ = escape_state{};
        std::vector<std::string> sent;
        for (const std::string& chunk : c.chunks) {
            sent.push_back(receive(chunk, true, 1));
        }
        EXPECT_EQ(sent, c.sent) << c.what;
        EXPECT_EQ(end_of_response(), c.held) << c.what;
    }
    e_ = escape_state{};
    EXPECT_EQ(receive("%D0", false, 1), "%F0") << "a start that cannot wait is translated";
    EXPECT_EQ(e_.held_count, 0);
    EXPECT_EQ(receive("%D0%B1", true, 2), "%D0%B1") << "requests translate byte by byte";
}

TEST(utf8_escape_runs, lengths_starts_and_non_runs) {
    struct run_case {
        const char* text;
        int expected;
    };
    // The result is the run's length in characters, three for each byte, or -1 when the text ends
    // while it could still become a run, or 0 when it cannot. "%D0%B" may go on to a follower
    // between 80 and BF, but "%D0%C" cannot. Overlong forms (C0, C1, E0 9F), surrogates (ED A0)
    // and values above U+10FFFF (F4 90, F5) are no runs; "%E0%9" is refused already at its first
    // digit.
    const run_case cases[] = {
        {"%D0%B1", 6},       {"%d0%b1x", 6},     {"%E0%A0%80", 9},   {"%F0%9F%98%80", 12}, {"%D0", -1},
        {"%D0%", -1},        {"%D0%B", -1},      {"%E2%82", -1},     {"%F0%9F%98%8", -1},  {"%D0%C", 0},
        {"%D0%41", 0},       {"%D0x", 0},        {"%C0%80", 0},      {"%C1%BF", 0},        {"%E0%9F%80", 0},
        {"%E0%9", 0},        {"%ED%A0%80", 0},   {"%F4%90%80%80", 0}, {"%F5%80%80%80", 0}, {"%41", 0},
        {"%B1%B1", 0},
    };
    for (const run_case& c : cases) {
        const std::string text = c.text;
        EXPECT_EQ(utf8_escape_run(text.data(), text.data() + text.size()), c.expected) << c.text;
    }
}

TEST(hex_digits, values_and_characters) {
    const std::string digits = "0123456789ABCDEF";
    for (int v = 0; v < 16; ++v) {
        EXPECT_EQ(hex_char(v), digits[v]);
        EXPECT_EQ(hex_value(digits[v]), v);
        EXPECT_EQ(hex_value(static_cast<char>(std::tolower(digits[v]))), v);
    }
    // Most of these are the direct neighbours of the digit and letter ranges. \xC1 and \xFF are
    // negative where char is signed and must still give -1.
    for (char c : std::string("/:@G`g \xC1\xFF%")) {
        EXPECT_FALSE(is_hex_digit(c)) << static_cast<int>(c);
        EXPECT_EQ(hex_value(c), -1) << static_cast<int>(c);
    }
}

}  // namespace
