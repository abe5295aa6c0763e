// Random patterns from a grammar that this engine and the C library's
// extended POSIX expressions read alike: both must agree on whether a text
// matches and where the leftmost match starts.
#include <gtest/gtest.h>
#include <regex.h>

#include <cstring>
#include <random>
#include <string>

#include "regexp/error_hook.h"
#include "regexp/regexp.h"

namespace {

constexpr unsigned seed = 20240611;
constexpr int pattern_count = 3000;
constexpr int texts_per_pattern = 25;
constexpr int max_text_length = 12;
constexpr int max_group_nesting = 2;

class pattern_generator {
public:
    explicit pattern_generator(unsigned s) : random_(s) {}

    std::string pattern() {
        std::string text;
        if (chance(15)) text += '^';
        text += alternation(0);
        if (chance(15)) text += '$';
        return text;
    }

    std::string text() {
        std::string text;
        const int length = below(max_text_length + 1);
        for (int i = 0; i < length; ++i) text += static_cast<char>('a' + below(3));
        return text;
    }

private:
    std::mt19937 random_;

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    bool chance(int percent) { return below(100) < percent; }

    std::string alternation(int nesting) {
        std::string text = sequence(nesting);
        while (chance(25)) text += '|' + sequence(nesting);
        return text;
    }

    std::string sequence(int nesting) {
        std::string text;
        const int pieces = 1 + below(3);
        for (int i = 0; i < pieces; ++i) text += piece(nesting);
        return text;
    }

    std::string piece(int nesting) {
        static constexpr const char* operators[] = {"", "", "*", "+", "?"};
        return atom(nesting) + operators[below(5)];
    }

    std::string atom(int nesting) {
        static constexpr const char* sets[] = {"[ab]", "[^a]", "[a-b]", "[bc]", "[^bc]", "[a-c]"};
        const int kind = below(10);
        if (kind < 5) return std::string(1 + below(2), static_cast<char>('a' + below(3)));
        if (kind == 5) return ".";
        if (kind < 8) return sets[below(6)];
        if (nesting < max_group_nesting) return '(' + alternation(nesting + 1) + ')';
        return std::string(1, static_cast<char>('a' + below(3)));
    }
};

struct posix_pattern {
    regex_t compiled{};
    bool ok = false;
    explicit posix_pattern(const std::string& pattern) {
        ok = regcomp(&compiled, pattern.c_str(), REG_EXTENDED) == 0;
    }
    ~posix_pattern() {
        if (ok) regfree(&compiled);
    }
    posix_pattern(const posix_pattern&) = delete;
    posix_pattern& operator=(const posix_pattern&) = delete;
};

TEST(RegexpDifferential, AgreesWithPosixOnExistenceAndLeftmostStart) {
    pattern_generator generate(seed);
    int compared = 0;
    int refused = 0;
    int too_deep = 0;
    for (int p = 0; p < pattern_count; ++p) {
        const std::string pattern = generate.pattern();
        posix_pattern theirs(pattern);
        ASSERT_TRUE(theirs.ok) << pattern;
        regexp_reset_last_error();
        regexp_ptr ours(regexp_compile(pattern.c_str()));
        if (!ours) {
            // The only refusal this grammar can provoke.
            ASSERT_STREQ(regexp_last_error(), "*+ operand could be empty") << pattern;
            ++refused;
            continue;
        }
        for (int t = 0; t < texts_per_pattern; ++t) {
            const std::string text = generate.text();
            match_record record{};
            match_record_init(&record, ours.get());
            regexp_reset_last_error();
            const int found = regexp_match(&record, text.c_str());
            if (regexp_last_error() && std::strcmp(regexp_last_error(), "recursion too deep") == 0) {
                ++too_deep;
                continue;
            }
            ASSERT_EQ(regexp_last_error(), nullptr) << pattern;
            regmatch_t where[1];
            const bool posix_found = regexec(&theirs.compiled, text.c_str(), 1, where, 0) == 0;
            ASSERT_EQ(found == 1, posix_found) << "pattern '" << pattern << "' text '" << text << "'";
            if (posix_found) {
                ASSERT_EQ(record.group_start[0] - text.c_str(), where[0].rm_so)
                    << "pattern '" << pattern << "' text '" << text << "'";
            }
            ++compared;
        }
    }
    // The grammar must exercise both engines, not mostly refusals.
    EXPECT_GT(compared, pattern_count * texts_per_pattern / 2);
    EXPECT_GT(refused, 0);
    EXPECT_LT(too_deep, compared / 100);
}

}  // namespace
