// Cutting and replacing stretches of a terminated buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "stream/framing/byte_edit.h"

namespace {

// Table-driven checks of cut_bytes and replace_bytes, which edit a terminated buffer in place and
// return the new length, or -1 with the bytes left as they were. Each row is loaded into a
// guarded_buffer, edited once, then compared by length, content, terminator and guard bytes. A
// separate test runs both calls in turn on one array that holds a zero byte. The capacity counts
// text bytes without the terminator, so an array needs at least one byte more.
constexpr int CAPACITY = 32;

// A buffer with guard bytes behind its capacity, so a write past it shows.
struct guarded_buffer {
    // Indexes 0 to 31 hold text, 32 is left for the terminator of a full buffer, and 33 to 40 are
    // the guard.
    char bytes[CAPACITY + 1 + 8];

    explicit guarded_buffer(const std::string& text) {
        // The fill must come before the copy because it covers the text area too. It also leaves
        // no stray zero bytes, so an edit that forgets its terminator is noticed.
        std::memset(bytes, '#', sizeof bytes);
        std::memcpy(bytes, text.data(), text.size());
        bytes[text.size()] = '\0';
    }
    std::string text(int length) const { return std::string(bytes, static_cast<std::size_t>(length)); }
    bool guard_intact() const {
        for (std::size_t i = CAPACITY + 1; i < sizeof bytes; ++i) {
            if (bytes[i] != '#') return false;
        }
        return true;
    }
};

struct edit_case {
    const char* name;
    std::string before;
    int offset;
    int count;
    const char* text;  // nullptr: a cut
    int expected_length;
    std::string after;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its messages.
void PrintTo(const edit_case& c, std::ostream* os) { *os << c.name; }

class byte_edit_test : public testing::TestWithParam<edit_case> {};

TEST_P(byte_edit_test, gives_the_new_bytes_and_terminates_them) {
    const edit_case& c = GetParam();
    guarded_buffer buffer(c.before);
    const int length = static_cast<int>(c.before.size());
    // Only a null text selects the cut; an empty string still goes to replace_bytes, as in
    // replace_by_nothing.
    const int result = c.text == nullptr ? cut_bytes(buffer.bytes, length, c.offset, c.count)
                                         : replace_bytes(buffer.bytes, length, c.offset, c.count, c.text, CAPACITY);
    ASSERT_EQ(result, c.expected_length);
    // A refusal returns -1, which cannot serve as an index, so the original length is used to
    // check that text and terminator are unchanged.
    const int shown = result < 0 ? length : result;
    EXPECT_EQ(buffer.text(shown), c.after);
    EXPECT_EQ(buffer.bytes[shown], '\0');
    EXPECT_TRUE(buffer.guard_intact());
}

// The two capacity rows sit on either side of the limit: 30 - 1 + 3 = 32 fits exactly, while 30 -
// 1 + 4 = 33 is refused.
INSTANTIATE_TEST_SUITE_P(
    edits, byte_edit_test,
    testing::Values(
        edit_case{"cut_inside", "abcdefgh", 2, 3, nullptr, 5, "abfgh"},
        edit_case{"cut_at_end", "abcdefgh", 5, 3, nullptr, 5, "abcde"},
        edit_case{"cut_all", "abcdefgh", 0, 8, nullptr, 0, ""},
        edit_case{"cut_nothing", "abcdefgh", 3, 0, nullptr, 8, "abcdefgh"},
        edit_case{"cut_past_end_refused", "abcdefgh", 6, 3, nullptr, -1, "abcdefgh"},
        edit_case{"cut_negative_offset_refused", "abcdefgh", -1, 2, nullptr, -1, "abcdefgh"},
        edit_case{"replace_longer", "ab12gh", 2, 2, "XYZW", 8, "abXYZWgh"},
        edit_case{"replace_shorter", "ab1234gh", 2, 4, "X", 5, "abXgh"},
        edit_case{"replace_same_length", "ab12gh", 2, 2, "XY", 6, "abXYgh"},
        edit_case{"replace_by_nothing", "ab12gh", 2, 2, "", 4, "abgh"},
        edit_case{"replace_insert", "abgh", 2, 0, "cdef", 8, "abcdefgh"},
        edit_case{"replace_filling_capacity", std::string(30, 'a'), 0, 1, "bbb", 32, "bbb" + std::string(29, 'a')},
        edit_case{"replace_beyond_capacity_refused", std::string(30, 'a'), 0, 1, "bbbb", -1, std::string(30, 'a')},
        edit_case{"replace_past_end_refused", "abcd", 3, 2, "x", -1, "abcd"}),
    [](const testing::TestParamInfo<edit_case>& info) { return std::string(info.param.name); });

TEST(byte_edit, bytes_after_a_zero_move_with_the_rest) {
    char buffer[16] = {'a', '\0', 'b', 'c', 'd', '\0'};
    EXPECT_EQ(replace_bytes(buffer, 5, 0, 1, "xy", 15), 6);
    // The explicit length keeps the zero inside the literal; without it the expected string would
    // end at "xy".
    EXPECT_EQ(std::string(buffer, 6), std::string("xy\0bcd", 6));
    // Removes the 'y' and the zero after it, leaving 6 - 2 = 4 bytes.
    EXPECT_EQ(cut_bytes(buffer, 6, 1, 2), 4);
    EXPECT_EQ(std::string(buffer, 4), "xbcd");
}

}  // namespace
