/*
 * Fixes what the matcher finds, what it leaves in its record and how it reports a broken program.
 * Tables give the expected span of the whole match and of the groups, as offsets from the start of
 * the text. The fixture tests then use one record several times, to tell positions left by an
 * earlier match from those a new attempt has cleared or set. The last tests feed hand-made
 * programs to the matcher and read the reason from the error hook, which has to be reset before
 * the call under test.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "regexp/error_hook.h"
#include "tests/regexp/program_view.h"

namespace {

// One search and its span: start is the offset of the first matched byte and end the offset just
// after the last, so an empty match has the two equal.
struct match_case {
    std::string pattern;
    std::string text;
    std::optional<match_span> expected;
};

// In the group table this stands for a group that took no part in the match.
const std::optional<match_span> no_match = std::nullopt;

// The earliest start wins, then the first path that succeeds, not the longest: a|ab on "ab" stops
// at 1, but b|ab takes 0 to 2 because it starts earlier. (ab|a)*b on "abab" first loops over both
// pairs, finds no b left, and gives back one letter by taking a in the second round, ending at 4.
// In [a-c-e] the second '-' extends the range, so d matches too. One text is written as two
// literals because "\xfeab" would read a and b as more hex digits.
const match_case match_cases[] = {
    // empty matches, NUL position
    {"", "", match_span{0, 0}},
    {"", "abc", match_span{0, 0}},
    {"$", "abc", match_span{3, 3}},
    {"$", "", match_span{0, 0}},
    {"x*", "", match_span{0, 0}},
    {"a*", "baaa", match_span{0, 0}},
    {"()", "q", match_span{0, 0}},
    // anchors stand for the text's ends, not lines
    {"^b", "ab", no_match},
    {"^a", "ab", match_span{0, 1}},
    {"a^b", "a^b", no_match},
    {"a$b", "a$b", no_match},
    {"a$", "a\n", no_match},
    {"^b", "a\nb", no_match},
    {"^?a", "ba", match_span{1, 2}},
    // leftmost, then first in backtracking order
    {"a|ab", "ab", match_span{0, 1}},
    {"ab|a", "ab", match_span{0, 2}},
    {"b|ab", "ab", match_span{0, 2}},
    {"a*ab", "aaab", match_span{0, 4}},
    {"a*", "aaa", match_span{0, 3}},
    {"a+", "baaac", match_span{1, 4}},
    {"a?ab", "ab", match_span{0, 2}},
    {"a?", "aa", match_span{0, 1}},
    {"(a|ab)(c|bcd)(d*)", "abcd", match_span{0, 4}},
    {"(ab)*cd", "xababcd", match_span{1, 7}},
    {"(ab)+", "aabab", match_span{1, 5}},
    {"(ab|a)*b", "abab", match_span{0, 4}},
    {"(a*)?", "aa", match_span{0, 2}},
    {"x(a|b)*y", "xabbay", match_span{0, 6}},
    {".*c", "abcabc", match_span{0, 6}},
    {"[0-9]+ *x", "a 12  x", match_span{2, 7}},
    // literal runs and escapes
    {"abc", "xxabc", match_span{2, 5}},
    {"abc*", "abccc", match_span{0, 5}},
    {"abc*", "ab", match_span{0, 2}},
    {"keep", "Keep", no_match},
    {"a\\*b", "aab a*b", match_span{4, 7}},
    {"a\\.b", "axb a.b", match_span{4, 7}},
    {"ab\\.+", "ab...c", match_span{0, 5}},
    {"\\n", "n", match_span{0, 1}},
    {"\\\\", "a\\b", match_span{1, 2}},
    {"a\\\nb", "xa\nb", match_span{1, 4}},
    {"{}-]", "x{}-]", match_span{1, 5}},
    // newline separates alternatives like '|'
    {"a\nb", "b", match_span{0, 1}},
    {"x\ny|z", "--z", match_span{2, 3}},
    // any byte, sets and NUL
    {".", "\n", match_span{0, 1}},
    {".", "", no_match},
    {"[^a]", "", no_match},
    {"[^a]", "a", no_match},
    {"[^a]", "ab", match_span{1, 2}},
    {"a.", "a", no_match},
    {"[]a]+", "x]a]b", match_span{1, 4}},
    {"[a-c-e]+", "xabcdef", match_span{1, 6}},
    {"[\xc0-\xff]+", "ab\xc1\xfe", match_span{2, 4}},
    {"[^\xc0-\xff]+", "\xc1\xfe" "ab", match_span{2, 4}},
    {"\xe0\xe1", "x\xe0\xe1", match_span{1, 3}},
    {"[Kk][Ee][Ee][Pp]", "KeEp", match_span{0, 4}},
    // word boundaries
    {"\\<d", "ab_c d", match_span{5, 6}},
    {"\\<b", "ab_c d", no_match},
    {"\\<a", "ab", match_span{0, 1}},
    {"\\<", "\xe0\xe1", no_match},
    {"\\<.", "\xe0z", match_span{1, 2}},
    {"\\>", " x", match_span{0, 0}},
    {"\\>", "abc", match_span{3, 3}},
    {"x\\>", "xy x", match_span{3, 4}},
    {"x\\>", "x\xe0", match_span{0, 1}},
    {"\\<_9\\>", "a_9 _9", match_span{4, 6}},
};

TEST(RegexpMatch, LeftmostFirstResults) {
    for (const auto& c : match_cases) {
        // The spans are compared as optionals, so a match where none is expected fails as well as
        // a wrong offset.
        EXPECT_EQ(find_match(c.pattern, c.text), c.expected) << "pattern '" << c.pattern << "' text '"
                                                             << c.text << "'";
    }
}

TEST(RegexpMatch, NoMatchAndAMissingPatternLeaveTheWholeMatchAsItWas) {
    const char text[] = "abc";
    // A span over the b, which neither search below could produce, so a write to the start or end
    // by the second search would show.
    const whole_match earlier{text + 1, text + 2};
    whole_match match = earlier;
    EXPECT_FALSE(find_whole_match(nullptr, text, match));
    EXPECT_EQ(match.start, earlier.start);
    // The text has no x, so this pattern compiles but finds nothing.
    regexp_ptr compiled(regexp_compile("x"));
    ASSERT_TRUE(compiled);
    EXPECT_FALSE(find_whole_match(compiled.get(), text, match));
    EXPECT_EQ(match.start, earlier.start);
    EXPECT_EQ(match.end, earlier.end);
}

// A pattern that must match its text, with the spans that its groups hold afterwards.
struct group_case {
    const char* pattern;
    const char* text;
    std::optional<match_span> groups[3];  // groups 1..3
};

// A loop leaves the span of its last round: ((a)b)+ on "abab" ends with 2 to 4 and 2 to 3. In
// (a(b)?)+ on "aba" the second round has no b, so group 2 keeps 1 to 2 from the first. In (a)b|ac
// on "ac" group 1 is filled before the first alternative fails at c, and must be empty again when
// the second succeeds. The inner () of x(()y) took part with an empty span, which differs from
// taking no part.
const group_case group_cases[] = {
    {"(a)*", "aaa", {match_span{2, 3}, no_match, no_match}},
    {"(a)?b", "b", {no_match, no_match, no_match}},
    {"(a)|b", "b", {no_match, no_match, no_match}},
    {"(a)b|ac", "ac", {no_match, no_match, no_match}},
    {"((a)b)+", "abab", {match_span{2, 4}, match_span{2, 3}, no_match}},
    {"(x)(y)?(z)", "xz", {match_span{0, 1}, no_match, match_span{1, 2}}},
    {"(a*)b", "aab", {match_span{0, 2}, no_match, no_match}},
    {"(a|ab)(c|bcd)(d*)", "abcd", {match_span{0, 1}, match_span{1, 4}, match_span{4, 4}}},
    {"(a(b)?)+", "aba", {match_span{2, 3}, match_span{1, 2}, no_match}},
    {"x(()y)", "xy", {match_span{1, 2}, match_span{1, 1}, no_match}},
};

TEST(RegexpMatch, GroupsKeepTheirLastIterationAndNoAbandonedPath) {
    for (const auto& c : group_cases) {
        regexp_ptr compiled(regexp_compile(c.pattern));
        ASSERT_TRUE(compiled) << c.pattern;
        match_record record{};
        match_record_init(&record, compiled.get());
        ASSERT_EQ(regexp_match(&record, c.text), 1) << c.pattern;
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(group_span(record, c.text, n), c.groups[n - 1]) << c.pattern << " group " << n;
        // No pattern in the table has more than three groups, so the remaining slots must be null.
        for (int n = 4; n < REGEXP_GROUPS; ++n) {
            EXPECT_EQ(record.group_start[n], nullptr) << c.pattern;
            EXPECT_EQ(record.group_end[n], nullptr) << c.pattern;
        }
    }
}

// Holds one record that a test fills by a first match and then uses again. Positions equal to
// earlier + 1 come from that first match, and null ones show that a later attempt has cleared
// them.
class RegexpRecord : public ::testing::Test {
protected:
    match_record record{};
    const char* earlier = "xyz";

    // Leaves recognisable positions behind, as an earlier successful use.
    void use_once_before() {
        // This pattern ends with the helper while the record still refers to its program, so a
        // test must call match_record_init with its own pattern before matching again.
        regexp_ptr any(regexp_compile("y"));
        match_record_init(&record, any.get());
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(regexp_match(&record, earlier), 1);
    }
};

TEST_F(RegexpRecord, MissingMustSubstringRejectsWithoutAnAttempt) {
    use_once_before();
    regexp_ptr compiled(regexp_compile("x*abc"));
    // Setting the record up for a new pattern keeps the old positions; the check on earlier + 1
    // below relies on that.
    match_record_init(&record, compiled.get());
    // The text holds ab and abd but never abc, which any match of the pattern must contain.
    EXPECT_EQ(regexp_match(&record, "xxab xabd"), 0);
    EXPECT_EQ(record.group_start[0], earlier + 1) << "no attempt may touch the positions";
    const char* holding = "xxab xabc";
    EXPECT_EQ(regexp_match(&record, holding), 1);
    // The attempts from 0 to 4 fail; at 5 the star takes one x and abc fills 6 to 9.
    EXPECT_EQ(group_span(record, holding, 0), (match_span{5, 9}));
}

TEST_F(RegexpRecord, MissingFirstCharRejectsWithoutAnAttempt) {
    use_once_before();
    regexp_ptr compiled(regexp_compile("qr"));
    match_record_init(&record, compiled.get());
    // A match has to begin with q, and the text has none.
    EXPECT_EQ(regexp_match(&record, "abc"), 0);
    EXPECT_EQ(record.group_start[0], earlier + 1);
}

TEST_F(RegexpRecord, FailedAttemptsLeaveAllPositionsNull) {
    use_once_before();
    regexp_ptr compiled(regexp_compile("(a)b"));
    match_record_init(&record, compiled.get());
    // This text does lead to an attempt: a fills group 1, then b fails on c. The attempt clears
    // what the earlier match left and also takes back its own group.
    EXPECT_EQ(regexp_match(&record, "ac"), 0);
    for (int n = 0; n < REGEXP_GROUPS; ++n) {
        EXPECT_EQ(record.group_start[n], nullptr);
        EXPECT_EQ(record.group_end[n], nullptr);
    }
}

TEST_F(RegexpRecord, OneRecordServesSeveralPatternsInTurn) {
    regexp_ptr first(regexp_compile("b+"));
    regexp_ptr second(regexp_compile("^a"));
    const char* text = "abbc";
    match_record_init(&record, first.get());
    ASSERT_EQ(regexp_match(&record, text), 1);
    EXPECT_EQ(group_span(record, text, 0), (match_span{1, 3}));
    // Everything taken from the first pattern has to be replaced here, the anchor included, or ^a
    // would be searched for like b+.
    match_record_init(&record, second.get());
    ASSERT_EQ(regexp_match(&record, text), 1);
    EXPECT_EQ(group_span(record, text, 0), (match_span{0, 1}));
    EXPECT_EQ(record.anchored, 1);
    // The record points to the program of the pattern and does not copy it, so the pattern must
    // outlive its use.
    EXPECT_EQ(record.program, second->program);
}

// A record over a hand-made program, for the matcher's guards.
int match_program(const unsigned char* program, const char* text) {
    // Apart from the program the record stays zero, so it is not anchored and holds no positions.
    match_record record{};
    record.program = program;
    return regexp_match(&record, text);
}

TEST(RegexpMatchFailures, EveryGuardNamesItsReason) {
    regexp_ptr compiled(regexp_compile("a"));
    match_record record{};
    match_record_init(&record, compiled.get());

    regexp_reset_last_error();
    EXPECT_EQ(regexp_match(nullptr, "a"), 0);
    EXPECT_STREQ(regexp_last_error(), "NULL parameter");

    // The message stays until it is reset. Without this the second null check could pass on the
    // text left by the first.
    regexp_reset_last_error();
    EXPECT_EQ(regexp_match(&record, nullptr), 0);
    EXPECT_STREQ(regexp_last_error(), "NULL parameter");

    // The first byte differs from the 156 that begins the other hand-made programs, and that alone
    // must stop the matcher.
    const unsigned char not_magic[] = {155, 6, 0, 6, 9, 0, 3, 0, 0, 0};
    regexp_reset_last_error();
    EXPECT_EQ(match_program(not_magic, "a"), 0);
    EXPECT_STREQ(regexp_last_error(), "corrupted program");

    regexp_reset_last_error();
    EXPECT_EQ(match_program(nullptr, "a"), 0);
    EXPECT_STREQ(regexp_last_error(), "corrupted program");

    // The matcher must refuse an operation it does not know, whether the number lies between known
    // ones or far above them.
    for (unsigned char op : {14, 20, 30, 40, 255}) {
        const unsigned char unknown[] = {156, op, 0, 0};
        regexp_reset_last_error();
        EXPECT_EQ(match_program(unknown, "a"), 0) << int(op);
        EXPECT_STREQ(regexp_last_error(), "memory corruption") << int(op);
    }

    // The letter fits the text, yet running out of nodes before a finish counts as a failure, not
    // as a match.
    const unsigned char no_finish[] = {156, 8, 0, 0, 'a', 0};
    regexp_reset_last_error();
    EXPECT_EQ(match_program(no_finish, "a"), 0);
    EXPECT_STREQ(regexp_last_error(), "corrupted pointers");

    // A repeat over a choice node: counts nothing, then goes on.
    const unsigned char bad_repeat[] = {156, 10, 0, 6, 6, 0, 0, 0, 0, 0};
    regexp_reset_last_error();
    // Unlike the guards above, this one reports and still returns 1, so a found match does not
    // prove that no error was raised.
    EXPECT_EQ(match_program(bad_repeat, "a"), 1);
    EXPECT_STREQ(regexp_last_error(), "internal foulup");
}

TEST(RegexpMatchFailures, CompiledProgramsTripNoGuard) {
    const char* patterns[] = {"(a|b)*c", "x+(yz)+", "[^q]*\\<w\\>", "(a?)(b)", "a|"};
    for (const char* pattern : patterns) {
        regexp_ptr compiled(regexp_compile(pattern));
        ASSERT_TRUE(compiled) << pattern;
        match_record record{};
        match_record_init(&record, compiled.get());
        // Reset after compiling, so that a message seen below can come only from the match.
        regexp_reset_last_error();
        // The result is left unread, since the question is only whether loops, sets, word ends and
        // empty alternatives run without a report.
        regexp_match(&record, "abab w yzyz c q");
        EXPECT_EQ(regexp_last_error(), nullptr) << pattern;
    }
}

}  // namespace
