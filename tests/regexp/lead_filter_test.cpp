/*
 * Checks the byte sets that a compiled pattern allows at its first positions, which let a search
 * pass over places where no match can begin. A table fixes the sets for chosen patterns, a second
 * test shows when the first set is also given as a list, and random patterns then show that no
 * position where a match begins is turned away. The sets are read only after make_lead_filter has
 * returned true.
 */
#include <gtest/gtest.h>

#include <string>

#include "regexp/lead_filter.h"
#include "tests/regexp/pattern_generator.h"
#include "tests/regexp/program_view.h"

namespace {

// Members in ascending order; NUL shows as '0' in front.
std::string members_of(const byte_set& set) {
    std::string members = set.has(0) ? "0" : "";
    // The counter is an int so that it can reach 256; an unsigned char would wrap to 0 and loop
    // for ever.
    for (int c = 1; c < 256; ++c)
        if (set.has(static_cast<unsigned char>(c))) members += static_cast<char>(c);
    return members;
}

struct filter_case {
    const char* pattern;
    bool filtered;
    int depth;
    std::string at0;
    std::string at1;
};

// A position's set joins what the alternatives allow there: ab|cd gives "ac", then "bd". (a|b)?c
// has depth 1, since a lone c is already a whole match and anything may follow it. Patterns that
// can match nothing at any place get no filter, while $ still demands the ending NUL.
const filter_case filter_cases[] = {
    {"[Cc]ontent", true, 3, "Cc", "o"},
    {"ab|cd", true, 2, "ac", "bd"},
    {"(a|b)?c", true, 1, "abc", ""},
    {"(a|b)?cd", true, 2, "abc", "cd"},
    {"x*$", true, 3, "0x", "0x"},
    {"$", true, 1, "0", ""},
    {"\\<w\\>", true, 1, "w", ""},
    {"(ab)+c", true, 3, "a", "b"},
    {"\\\r?\\\n\\\r?\\\n", true, 2, "\n\r", "\n\r"},
    {"", false, 0, "", ""},
    {"a?", false, 0, "", ""},
    {"a|", false, 0, "", ""},
    {"(x)*", false, 0, "", ""},
};

TEST(RegexpLeadFilter, BytesAtTheFirstPositions) {
    for (const auto& c : filter_cases) {
        regexp_ptr compiled(regexp_compile(c.pattern));
        ASSERT_TRUE(compiled) << c.pattern;
        lead_filter filter{};
        ASSERT_EQ(make_lead_filter(compiled->program, filter), c.filtered) << c.pattern;
        if (!c.filtered) continue;
        EXPECT_EQ(filter.depth, c.depth) << c.pattern;
        EXPECT_EQ(members_of(filter.at[0]), c.at0) << c.pattern;
        if (filter.depth > 1) {
            EXPECT_EQ(members_of(filter.at[1]), c.at1) << c.pattern;
        }
    }
}

TEST(RegexpLeadFilter, LongSetsAreNotListed) {
    regexp_ptr compiled(regexp_compile("[^a]b"));
    lead_filter filter{};
    ASSERT_TRUE(make_lead_filter(compiled->program, filter));
    EXPECT_FALSE(filter.listed);
    // 256 byte values less 'a' and the NUL, which a negated set does not match either.
    EXPECT_EQ(members_of(filter.at[0]).size(), 254u);
    regexp_ptr short_set(regexp_compile("[a-p]b"));
    ASSERT_TRUE(make_lead_filter(short_set->program, filter));
    ASSERT_TRUE(filter.listed);
    EXPECT_STREQ(filter.list, "abcdefghijklmnop");
}

// Wherever the pattern matches from a position, the filter must admit it.
TEST(RegexpLeadFilter, NeverRejectsAPositionWhereAMatchBegins) {
    pattern_generator generate(7321);
    int filtered = 0;
    int checked = 0;
    int rejected = 0;
    for (int n = 0; n < 1500; ++n) {
        const std::string pattern = generate.pattern();
        // '^' would mean another thing at a later position.
        if (pattern[0] == '^') continue;
        regexp_ptr whole(regexp_compile(pattern.c_str()));
        // The group ties '^' to the whole pattern; without it a|b would become ^a|b, and b could
        // match further on.
        regexp_ptr from_start(regexp_compile(("^(" + pattern + ")").c_str()));
        if (!whole || !from_start) continue;
        lead_filter filter{};
        if (!make_lead_filter(whole->program, filter)) continue;
        ++filtered;
        for (int t = 0; t < 10; ++t) {
            const std::string text = generate.text();
            // p also reaches the ending NUL, where a pattern with '$' can match.
            for (std::size_t p = 0; p <= text.size(); ++p) {
                const auto* position = reinterpret_cast<const unsigned char*>(text.c_str() + p);
                const bool admitted = filter.at[0].has(*position) && lead_filter_admits(filter, position);
                match_record record{};
                match_record_init(&record, from_start.get());
                // Here p counts as the start of the text. That changes no result, as the grammar
                // has no word boundaries that would look at the byte before.
                if (regexp_match(&record, text.c_str() + p)) {
                    ASSERT_TRUE(admitted) << "pattern '" << pattern << "' text '" << text << "' at " << p;
                    ++checked;
                } else if (!admitted) {
                    ++rejected;
                }
            }
        }
    }
    // These floors keep the test from passing because nearly everything was skipped.
    EXPECT_GT(filtered, 500);
    EXPECT_GT(checked, 1000);
    EXPECT_GT(rejected, 1000) << "the filter must also save attempts";
}

}  // namespace
