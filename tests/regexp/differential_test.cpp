// Random patterns from a grammar that this engine and the C library's
// extended POSIX expressions read alike: both must agree on whether a text
// matches and where the leftmost match starts.
#include <gtest/gtest.h>
#include <regex.h>

#include <cstring>
#include <string>

#include "regexp/error_hook.h"
#include "regexp/regexp.h"
#include "tests/regexp/pattern_generator.h"

namespace {

constexpr unsigned seed = 20240611;
constexpr int pattern_count = 3000;
constexpr int texts_per_pattern = 25;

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
            ASSERT_EQ(regexp_last_error(), nullptr) << "pattern '" << pattern << "' text '" << text << "'";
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
}

}  // namespace
