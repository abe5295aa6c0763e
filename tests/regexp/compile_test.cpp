/*
 * Checks the pattern compiler by its output, without running a match: exact program bytes, search
 * hints in the header, refusal messages, the size limit and the expansion of [] sets. Tables pair
 * a pattern with what it must yield, and one test walks each table. Refusals are read from a
 * last-error value that stays set between calls, so tests that look at it reset it before
 * compiling.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "regexp/error_hook.h"
#include "tests/regexp/program_view.h"

namespace {

using bytes = std::vector<unsigned char>;

// Each node is an opcode, two link bytes and, for some, an operand; the leading 156 is the magic
// byte. In "a|b" the choice at offset 1 links 8 on to the choice at 9, and the literals at 4 and
// 12 link 13 and 5, so both alternatives meet at the finish node at 17.
struct layout_case {
    const char* pattern;
    bytes program;
};

// Links are big-endian offsets from the node's own opcode byte.
const layout_case layout_cases[] = {
    {"", {156, 6, 0, 6, 9, 0, 3, 0, 0, 0}},
    {"a|b", {156, 6, 0, 8, 8, 0, 13, 'a', 0, 6, 0, 8, 8, 0, 5, 'b', 0, 0, 0, 0}},
    {"abc*", {156, 6, 0, 17, 8, 0, 6, 'a', 'b', 0, 10, 0, 8, 8, 0, 0, 'c', 0, 0, 0, 0}},
    {"a\\*b", {156, 6, 0, 10, 8, 0, 7, 'a', '*', 'b', 0, 0, 0, 0}},
    {"a\nb", {156, 6, 0, 8, 8, 0, 13, 'a', 0, 6, 0, 8, 8, 0, 5, 'b', 0, 0, 0, 0}},
    {"a\\\nb", {156, 6, 0, 10, 8, 0, 7, 'a', '\n', 'b', 0, 0, 0, 0}},
    {"ab\\.+", {156, 6, 0, 17, 8, 0, 6, 'a', 'b', 0, 11, 0, 8, 8, 0, 0, '.', 0, 0, 0, 0}},
    {"[a-c]+x", {156, 6, 0, 18, 11, 0, 10, 4, 0, 0, 'a', 'b', 'c', 0, 8, 0, 5, 'x', 0, 0, 0, 0}},
    {"[^]]*", {156, 6, 0, 11, 10, 0, 8, 5, 0, 0, ']', 0, 0, 0, 0}},
    {"a?b", {156, 6, 0, 22, 6, 0, 8, 8, 0, 8, 'a', 0, 6, 0, 3, 9, 0, 3, 8, 0, 5, 'b', 0, 0, 0, 0}},
    {"(ab)*",
     {156, 6, 0, 30, 6, 0, 21, 21, 0, 3, 6, 0, 9, 8, 0, 6, 'a', 'b', 0, 31, 0, 3, 7, 0, 18, 6, 0, 3,
      9, 0, 3, 0, 0, 0}},
    {"(a)+",
     {156, 6, 0, 29, 21, 0, 3, 6, 0, 8, 8, 0, 5, 'a', 0, 31, 0, 3, 6, 0, 6, 7, 0, 17, 6, 0, 3, 9, 0,
      3, 0, 0, 0}},
    {"(|x)",
     {156, 6, 0, 23, 21, 0, 3, 6, 0, 6, 9, 0, 11, 6, 0, 8, 8, 0, 5, 'x', 0, 31, 0, 3, 0, 0, 0}},
    {"^.$\\<\\>", {156, 6, 0, 18, 1, 0, 3, 3, 0, 3, 2, 0, 3, 12, 0, 3, 13, 0, 3, 0, 0, 0}},
};

TEST(RegexpLayout, ProgramsAreWrittenByteByByte) {
    for (const auto& c : layout_cases) {
        regexp_ptr compiled(regexp_compile(c.pattern));
        ASSERT_TRUE(compiled) << c.pattern;
        EXPECT_EQ(program_bytes(compiled.get()), c.program) << "pattern: " << c.pattern;
        // Header and program form one block, so sizeof(regexp) plus program_size covers both; the
        // concurrency test copies the block on that basis.
        EXPECT_EQ(compiled->program, reinterpret_cast<const unsigned char*>(compiled.get() + 1))
            << "the program lies right after the header: " << c.pattern;
    }
}

struct hint_case {
    const char* pattern;
    char first_char;
    char anchored;
    const char* must_substring;  // null: no hint
};

// A second top-level alternative drops the hints, even in "^a|b". Where a substring is expected,
// it is the longest literal run outside groups, and the later one of equal lengths: "x*ab.cd"
// yields "cd", while "x*abc(defgh)" yields "abc" although the group holds five letters.
const hint_case hint_cases[] = {
    {"", 0, 0, nullptr},
    {"^abc", 0, 1, nullptr},
    {"abc", 'a', 0, nullptr},
    {"abc*", 'a', 0, nullptr},
    {"\xe0x", '\xe0', 0, nullptr},
    {"a|b", 0, 0, nullptr},
    {"^a|b", 0, 0, nullptr},
    {"a*|b", 0, 0, nullptr},
    {"x*ab.cd", 0, 0, "cd"},
    {"(ab)*cd", 0, 0, "cd"},
    {"x*y*", 0, 0, nullptr},
    {"x*abc", 0, 0, "abc"},
    {"a?bcd", 0, 0, "bcd"},
    {"x*abc(defgh)", 0, 0, "abc"},
    {"x*a+bb", 0, 0, "bb"},
    {"(a)bc", 0, 0, nullptr},
    {"^x*ab", 0, 1, nullptr},
    {"(x*)abc", 0, 0, "abc"},
};

TEST(RegexpHints, FirstCharAnchorAndMustSubstring) {
    for (const auto& c : hint_cases) {
        regexp_ptr compiled(regexp_compile(c.pattern));
        ASSERT_TRUE(compiled) << c.pattern;
        EXPECT_EQ(compiled->first_char, c.first_char) << c.pattern;
        EXPECT_EQ(compiled->anchored, c.anchored) << c.pattern;
        // Without a hint the length must be 0 too, and the row ends here because the checks below
        // read through the pointer.
        if (!c.must_substring) {
            EXPECT_EQ(compiled->must_substring, nullptr) << c.pattern;
            EXPECT_EQ(compiled->must_length, 0) << c.pattern;
            continue;
        }
        ASSERT_NE(compiled->must_substring, nullptr) << c.pattern;
        const auto length = static_cast<std::int32_t>(std::strlen(c.must_substring));
        EXPECT_EQ(compiled->must_length, length) << c.pattern;
        EXPECT_EQ(std::string(compiled->must_substring, static_cast<std::size_t>(compiled->must_length)),
                  c.must_substring)
            << c.pattern;
        // The hint borrows bytes of the program, so it is valid just as long as the compiled block
        // is.
        const auto* inside = reinterpret_cast<const unsigned char*>(compiled->must_substring);
        EXPECT_GT(inside, compiled->program) << "points into the program: " << c.pattern;
        EXPECT_LT(inside, compiled->program + program_size(compiled.get())) << c.pattern;
    }
}

struct error_case {
    std::string pattern;
    const char* message;
};

// * and + are refused when one pass could match nothing, as in "(a|)*" with its empty second
// alternative. A newline separates alternatives like |, which leaves the + in "a\n+b" without an
// operand.
const error_case error_cases[] = {
    {"(((((((((())))))))))", "too many ()"},
    {"(", "unmatched ()"},
    {"(a|b", "unmatched ()"},
    {"a)", "unmatched ()"},
    {")", "unmatched ()"},
    {"^*", "*+ operand could be empty"},
    {"$+", "*+ operand could be empty"},
    {"\\<*", "*+ operand could be empty"},
    {"(a*)+", "*+ operand could be empty"},
    {"()*", "*+ operand could be empty"},
    {"(a|)*", "*+ operand could be empty"},
    {"a**", "nested *?+"},
    {"a*?", "nested *?+"},
    {"a+*", "nested *?+"},
    {"(ab)?+", "nested *?+"},
    {"*a", "?+* follows nothing"},
    {"a|*b", "?+* follows nothing"},
    {"a\n+b", "?+* follows nothing"},
    {"(*a)", "?+* follows nothing"},
    {"[z-a]", "invalid [] range"},
    {"[ab-a]", "invalid [] range"},
    {"[]", "unmatched []"},
    {"[^]", "unmatched []"},
    {"[abc", "unmatched []"},
    {"[a-", "unmatched []"},
    {"\\", "trailing \\"},
    {"ab\\", "trailing \\"},
    {std::string(32756, 'a'), "regexp too big"},
    // The first error in pattern order is the one reported.
    {"(*a", "?+* follows nothing"},
    {"[z-a](", "invalid [] range"},
    {"(a**", "nested *?+"},
};

TEST(RegexpErrors, EveryRefusalNamesItsReason) {
    for (const auto& c : error_cases) {
        // A message left by the previous row could otherwise pass for this one's.
        regexp_reset_last_error();
        regexp_ptr compiled(regexp_compile(c.pattern.c_str()));
        EXPECT_FALSE(compiled) << c.pattern;
        ASSERT_NE(regexp_last_error(), nullptr) << c.pattern;
        EXPECT_STREQ(regexp_last_error(), c.message) << c.pattern;
    }
}

TEST(RegexpErrors, NullPatternGivesNull) {
    regexp_reset_last_error();
    EXPECT_EQ(regexp_compile(nullptr), nullptr);
    EXPECT_STREQ(regexp_last_error(), "NULL argument");
}

TEST(RegexpErrors, AcceptedEdgesSetNoMessage) {
    // Close neighbours of refused patterns: ? may follow an operand that can be empty, ] right
    // after [ or [^ is a member, and so is a - just before the closing ].
    const char* accepted[] = {"^?", "(a*)?", "$?", "(((((((((a)))))))))", "[]]", "[^]]", "[a-]",
                              "[]-a]", "a^b", "a$b", "{}-]", "()", "(|)"};
    for (const char* pattern : accepted) {
        regexp_reset_last_error();
        regexp_ptr compiled(regexp_compile(pattern));
        EXPECT_TRUE(compiled) << pattern;
        EXPECT_EQ(regexp_last_error(), nullptr) << pattern;
    }
}

// Both sides of the limit are held: 32755 letters give 32766 bytes and compile, one more letter
// gives 32767 and is refused.
TEST(RegexpSize, LimitCountsTheMagicByte) {
    // magic 1 + choice 3 + literal 3 + bytes + NUL 1 + finish 3 = bytes + 11
    regexp_ptr largest(regexp_compile(std::string(32755, 'a').c_str()));
    ASSERT_TRUE(largest);
    EXPECT_EQ(program_size(largest.get()), 32766u);
    EXPECT_FALSE(regexp_ptr(regexp_compile(std::string(32756, 'a').c_str())));
}

TEST(RegexpSize, FullSetCountsAllMembers) {
    // 1 + 3 + 3 + 255 + 1 + 3: fits; 127 such sets do not.
    const std::string full_set = "[\x01-\xff]";
    regexp_ptr compiled(regexp_compile(full_set.c_str()));
    ASSERT_TRUE(compiled);
    EXPECT_EQ(program_size(compiled.get()), 266u);
    std::string many;
    // Each set adds a node of 3 + 255 + 1 = 259 bytes and the other 7 are paid once, so 127 sets
    // need 32900 bytes, where 126 would need 32641.
    for (int i = 0; i < 127; ++i) many += full_set;
    regexp_reset_last_error();
    EXPECT_FALSE(regexp_ptr(regexp_compile(many.c_str())));
    EXPECT_STREQ(regexp_last_error(), "regexp too big");
}

// The members are those written in the brackets even for a negated set: "[^-a]" stores "-a" and
// differs by its opcode.
struct set_case {
    std::string pattern;
    unsigned char op;
    std::string members;
};

// Both ends are included. The counter is an int so that it can pass 255 and end the loop; a byte
// would wrap to 0.
std::string byte_range(int from, int to) {
    std::string range;
    for (int b = from; b <= to; ++b) range += static_cast<char>(b);
    return range;
}

// A range may go on from the end of the last one without repeating it, so "[a-c-e]" gives "abcde",
// but a member written twice is stored twice, as in "[aa-c]".
const set_case set_cases[] = {
    {"[a-a]", RX_IN_SET, "a"},
    {"[]a]", RX_IN_SET, "]a"},
    {"[a-]", RX_IN_SET, "a-"},
    {"[-a]", RX_IN_SET, "-a"},
    {"[^-a]", RX_NOT_IN_SET, "-a"},
    {"[]]", RX_IN_SET, "]"},
    {"[^]]", RX_NOT_IN_SET, "]"},
    {"[a-c-e]", RX_IN_SET, "abcde"},
    {"[]-a]", RX_IN_SET, "]^_`a"},
    {"[aa-c]", RX_IN_SET, "aabc"},
    {"[\\^[.*$]", RX_IN_SET, "\\^[.*$"},
    {"[a^]", RX_IN_SET, "a^"},
    {"[\x01-\xff]", RX_IN_SET, byte_range(1, 255)},
    {"[\xfe-\xff]", RX_IN_SET, "\xfe\xff"},
};

TEST(RegexpSets, MembersInPatternOrderRangesExpanded) {
    for (const auto& c : set_cases) {
        regexp_ptr compiled(regexp_compile(c.pattern.c_str()));
        ASSERT_TRUE(compiled) << c.pattern;
        // program + 1 skips the magic byte to the first choice node, whose operand is the set node
        // itself. The set's own operand is its member list, ended by a NUL.
        const unsigned char* set = node_operand(compiled->program + 1);
        EXPECT_EQ(node_op(set), c.op) << c.pattern;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(node_operand(set))), c.members) << c.pattern;
    }
}

// These groups stand side by side, while the error table nests ten: the limit is on their number,
// not their depth.
TEST(RegexpGroups, NineGroupsCompileTheTenthFails) {
    EXPECT_TRUE(regexp_ptr(regexp_compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)")));
    regexp_reset_last_error();
    EXPECT_FALSE(regexp_ptr(regexp_compile("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)")));
    EXPECT_STREQ(regexp_last_error(), "too many ()");
}

}  // namespace
