#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/thread.h"
#include "regexp/error_hook.h"
#include "regexp/match_depth.h"
#include "regexp/regexp.h"

namespace {

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

struct match_outcome {
    int result;
    const char* message;
};

match_outcome match_once(const char* pattern, const std::string& text) {
    regexp_ptr compiled(regexp_compile(pattern));
    if (!compiled) return {-1, "no compile"};
    match_record record{};
    match_record_init(&record, compiled.get());
    regexp_reset_last_error();
    const int result = regexp_match(&record, text.c_str());
    return {result, regexp_last_error()};
}

// '(ab)*c' recurses three levels per iteration of its loop.
TEST(RegexpDepth, LoopsWithinTheLimitMatch) {
    const int iterations = MATCH_DEPTH_LIMIT / 3 - 2;
    const auto outcome = match_once("(ab)*c", repeated("ab", iterations) + "c");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.message, nullptr);
}

TEST(RegexpDepth, TooDeepFailsTheWholeMatch) {
    // Position 0 would need far too many levels; the shallow match further
    // on is not taken either: a match that hits the bound fails as a whole.
    const auto outcome = match_once("(ab)*c", repeated("ab", MATCH_DEPTH_LIMIT) + "c");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_STREQ(outcome.message, "recursion too deep");
}

TEST(RegexpDepth, FlatRepeatsDoNotGrowWithTheText) {
    const auto outcome = match_once("[ab]*c", repeated("ab", 50000) + "c");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.message, nullptr);
}

struct deep_job {
    const char* pattern;
    std::string text;
    int expected;
    match_outcome outcome{-1, nullptr};
    latched_event done;
};

void run_deep_job(void* raw) {
    auto* job = static_cast<deep_job*>(raw);
    job->outcome = match_once(job->pattern, job->text);
    job->done.set();
}

// Jobs outlive the test: a finished thread may still be leaving set().
deep_job deep_jobs[] = {
    {"(ab)*c", repeated("ab", 49999) + "cc", 0, {}, {}},
    {"(a|b)+$", repeated("ab", 50000), 0, {}, {}},
    {"x(yz)*$", "x" + repeated("yz", 49999) + "y", 0, {}, {}},
    {"([a-z][0-9])*!", repeated("a1", 49999) + "!!", 0, {}, {}},
    {"((ab)+c)*d", repeated("ababc", 19999) + "ddddd", 0, {}, {}},
    {"(ab)*c", repeated("ab", 20) + "c", 1, {}, {}},
};

TEST(RegexpDepth, HundredThousandBytesOnARelayThread) {
    for (auto& job : deep_jobs) {
        ASSERT_TRUE(start_thread(run_deep_job, &job));
        ASSERT_TRUE(job.done.wait_for_milliseconds(60000)) << job.pattern;
        EXPECT_EQ(job.outcome.result, job.expected) << job.pattern;
        if (job.expected == 0) {
            EXPECT_STREQ(job.outcome.message, "recursion too deep") << job.pattern;
        }
    }
}

// Stack used by a match, measured by painting a thread's stack beforehand.
class RegexpStackUse : public ::testing::Test {
protected:
    static constexpr std::size_t painted_size = 1 << 20;
    static constexpr unsigned char paint = 0xa5;

    struct probe {
        const regexp* compiled;
        const char* text;
        int result;
    };

    static void* run_probe(void* raw) {
        auto* p = static_cast<probe*>(raw);
        match_record record{};
        match_record_init(&record, p->compiled);
        p->result = regexp_match(&record, p->text);
        return nullptr;
    }

    // Bytes of the thread's stack written from its start to its end,
    // thread control block and static TLS included, as on a real thread.
    static std::size_t stack_used(const char* pattern, const std::string& text, int& result) {
        regexp_ptr compiled(regexp_compile(pattern));
        if (!compiled) return 0;
        auto* stack = static_cast<unsigned char*>(std::aligned_alloc(4096, painted_size));
        std::memset(stack, paint, painted_size);
        probe p{compiled.get(), text.c_str(), -1};
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstack(&attributes, stack, painted_size);
        pthread_t thread;
        const bool started = pthread_create(&thread, &attributes, run_probe, &p) == 0;
        pthread_attr_destroy(&attributes);
        if (started) pthread_join(thread, nullptr);
        std::size_t untouched = 0;
        while (untouched < painted_size && stack[untouched] == paint) ++untouched;
        std::free(stack);
        result = p.result;
        return started ? painted_size - untouched : 0;
    }
};

struct looping_case {
    const char* pattern;
    std::string deep_text;  // reaches the depth limit
};

// Loops built of each kind of recursing node: choice runs, group marks and
// repeat attempts.
const looping_case looping_cases[] = {
    {"(ab)*c", repeated("ab", MATCH_DEPTH_LIMIT) + "c"},
    {"(a|b)+$", repeated("ab", MATCH_DEPTH_LIMIT)},
    {"([ab]*c)*d", repeated("abc", MATCH_DEPTH_LIMIT) + "d"},
    {"(x*y)+z", repeated("xy", MATCH_DEPTH_LIMIT) + "z"},
    {"((a)(b))*c", repeated("ab", MATCH_DEPTH_LIMIT) + "c"},
    {"(a?b)*c", repeated("ab", MATCH_DEPTH_LIMIT) + "c"},
    {"([a-z]+[0-9]+ *)*!", repeated("ab12 ", MATCH_DEPTH_LIMIT) + "!"},
    // mostly repeat attempts, the largest frames
    {"(a+b+c+d+e+f+g+h+)*!", repeated("abcdefgh", MATCH_DEPTH_LIMIT) + "!"},
};

TEST_F(RegexpStackUse, DeepestMatchLeavesRoomForCallers) {
    int result = -1;
    const std::size_t shallow = stack_used("(ab)*c", "abc", result);
    ASSERT_EQ(result, 1);
    std::size_t deepest = 0;
    for (const auto& c : looping_cases) {
        const std::size_t used = stack_used(c.pattern, c.deep_text, result);
        EXPECT_EQ(result, 0) << c.pattern << " must reach the depth limit";
        std::cout << "stack: '" << c.pattern << "' at the depth limit " << used << " bytes, "
                  << (used - shallow) / MATCH_DEPTH_LIMIT << " per level\n";
        deepest = std::max(deepest, used);
    }
    std::cout << "stack: shallow match " << shallow << " bytes, deepest " << deepest << " bytes, limit "
              << MATCH_DEPTH_LIMIT << " levels\n";
    if (THREAD_STACK_SIZE != 32768) GTEST_SKIP() << "instrumented frames are not the relay's";
    // Callers (relay frames, buffers on their stacks) keep at least 12 KiB.
    EXPECT_LE(deepest, 32768u - 12288u);
}

}  // namespace
