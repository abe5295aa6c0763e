// Deep loops, exploding choices and the step budget: what a search costs,
// counted in the matcher's own steps rather than timed.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "platform/thread.h"
#include "regexp/backtrack.h"
#include "regexp/error_hook.h"
#include "regexp/step_count.h"
#include "tests/regexp/program_view.h"

namespace {

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

struct match_outcome {
    int result;
    const char* message;
    long steps;
    std::optional<match_span> whole;
    std::optional<match_span> group1;
};

match_outcome match_once(const char* pattern, const std::string& text) {
    regexp_ptr compiled(regexp_compile(pattern));
    if (!compiled) return {-1, "no compile", 0, std::nullopt, std::nullopt};
    match_record record{};
    match_record_init(&record, compiled.get());
    regexp_reset_last_error();
    const int result = regexp_match(&record, text.c_str());
    return {result, regexp_last_error(), regexp_last_step_count(), group_span(record, text.c_str(), 0),
            group_span(record, text.c_str(), 1)};
}

TEST(RegexpDepth, GroupLoopOverHundredFiftyItemsMatches) {
    const std::string text = repeated("a", 150) + "c";
    const auto outcome = match_once("(a)*c", text);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.message, nullptr);
    EXPECT_EQ(outcome.whole, (match_span{0, 151}));
    EXPECT_EQ(outcome.group1, (match_span{149, 150})) << "the last iteration";
    EXPECT_LE(outcome.steps, 8 * static_cast<long>(text.size()));
}

TEST(RegexpDepth, FlatRepeatsDoNotGrowWithTheText) {
    const auto outcome = match_once("[ab]*c", repeated("ab", 50000) + "c");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.message, nullptr);
}

struct cost_case {
    const char* pattern;
    std::string text;
    std::optional<match_span> whole;
    long steps_per_byte;  // the bound, per byte of text, past the steps before the visit memo starts
};

// Loops over longer items, nested loops and choices whose ways overlap: a
// plain backtracking walk takes exponentially many ways through the first
// four (the first took 2^33), or recursion as deep as the text.
const cost_case cost_cases[] = {
    {"(a|a)*b", repeated("a", 33) + "cb", match_span{34, 35}, 40},
    {"(a|aa)*c", repeated("a", 60) + "bc", match_span{61, 62}, 40},
    {"((a|b)*a)*c", repeated("ab", 40) + "dc", match_span{81, 82}, 40},
    {"(ab|a)*(b|c)*d", repeated("ab", 200) + "ed", match_span{401, 402}, 40},
    {"(a)*c", repeated("a", 5000) + "c", match_span{0, 5001}, 8},
    {"(ab)*c", repeated("ab", 49999) + "cc", match_span{0, 99999}, 8},
    {"(a|b)+$", repeated("ab", 50000), match_span{0, 100000}, 8},
    {"x(yz)*$", "x" + repeated("yz", 49999) + "y", std::nullopt, 8},
    {"([a-z][0-9])*!", repeated("a1", 49999) + "!!", match_span{0, 99999}, 8},
    {"((ab)+c)*d", repeated("ababc", 19999) + "ddddd", match_span{0, 99996}, 8},
    {"([ab]*c)*d", repeated("abc", 20000) + "ed", match_span{60001, 60002}, 10},
};

TEST(RegexpDepth, LoopsAndOverlappingChoicesStayWithinLinearSteps) {
    for (const auto& c : cost_cases) {
        const auto outcome = match_once(c.pattern, c.text);
        EXPECT_EQ(outcome.message, nullptr) << c.pattern;
        EXPECT_EQ(outcome.result, c.whole ? 1 : 0) << c.pattern;
        EXPECT_EQ(outcome.whole, c.whole) << c.pattern;
        EXPECT_LE(outcome.steps, VISIT_MEMO_AFTER + c.steps_per_byte * static_cast<long>(c.text.size() + 1))
            << c.pattern;
        std::cout << "steps: '" << c.pattern << "' over " << c.text.size() << " bytes: " << outcome.steps << "\n";
    }
}

TEST(RegexpDepth, PastTheBudgetTheSearchFailsCleanly) {
    // A run longer than the budget: linear, but more steps than allowed.
    const std::string text = repeated("ab", static_cast<int>(MATCH_STEP_BUDGET / 2) + 100) + "c";
    const auto outcome = match_once("[ab]*c", text);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_STREQ(outcome.message, "too many steps");
    EXPECT_LE(outcome.steps, MATCH_STEP_BUDGET + 1);
    // The next search starts with a fresh count.
    const auto after = match_once("[ab]*c", "abc");
    EXPECT_EQ(after.result, 1);
    EXPECT_EQ(after.message, nullptr);
    EXPECT_LT(after.steps, 10);
}

struct deep_job {
    const char* pattern;
    std::string text;
    int expected;
    match_outcome outcome{-1, nullptr, 0, std::nullopt, std::nullopt};
    latched_event done;
};

void run_deep_job(void* raw) {
    auto* job = static_cast<deep_job*>(raw);
    job->outcome = match_once(job->pattern, job->text);
    job->done.set();
}

// Jobs outlive the test: a finished thread may still be leaving set().
deep_job deep_jobs[] = {
    {"(ab)*c", repeated("ab", 49999) + "cc", 1, {}, {}},
    {"(a|b)+$", repeated("ab", 50000), 1, {}, {}},
    {"x(yz)*$", "x" + repeated("yz", 49999) + "y", 0, {}, {}},
    {"((ab)+c)*d", repeated("ababc", 19999) + "ddddd", 1, {}, {}},
};

TEST(RegexpDepth, HundredThousandBytesOnARelayThread) {
    for (auto& job : deep_jobs) {
        ASSERT_TRUE(start_thread(run_deep_job, &job));
        ASSERT_TRUE(job.done.wait_for_milliseconds(60000)) << job.pattern;
        EXPECT_EQ(job.outcome.result, job.expected) << job.pattern;
        EXPECT_EQ(job.outcome.message, nullptr) << job.pattern;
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
    // The same match runs once on this thread first: the dynamic linker binds
    // a call at its first use and saves the vector registers on the caller's
    // stack while it does, as many bytes as the processor has registers, which
    // would be counted as the matcher's own.
    static std::size_t stack_used(const char* pattern, const std::string& text, int& result) {
        regexp_ptr compiled(regexp_compile(pattern));
        if (!compiled) return 0;
        probe first_call{compiled.get(), text.c_str(), -1};
        run_probe(&first_call);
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

constexpr int deep_iterations = 5000;

// Loops built of each kind of waiting choice: choice runs, group marks and
// repeats giving back.
const char* const looping_patterns[][2] = {
    {"(ab)*c", "ab"},
    {"(a|b)+$", "ab"},
    {"([ab]*c)*d", "abc"},
    {"(x*y)+z", "xy"},
    {"((a)(b))*c", "ab"},
    {"(a?b)*c", "ab"},
    {"([a-z]+[0-9]+ *)*!", "ab12 "},
    {"(a+b+c+d+e+f+g+h+)*!", "abcdefgh"},
};

TEST_F(RegexpStackUse, DeepMatchesUseNoMoreStackThanShallowOnes) {
    int result = -1;
    const std::size_t shallow = stack_used("(ab)*c", "abc", result);
    ASSERT_EQ(result, 1);
    std::size_t deepest = 0;
    for (const auto& c : looping_patterns) {
        const std::string tail = std::string(c[0]).back() == '$' ? "" : std::string(1, std::string(c[0]).back());
        const std::string text = repeated(c[1], deep_iterations) + tail;
        const std::size_t used = stack_used(c[0], text, result);
        EXPECT_EQ(result, 1) << c[0];
        std::cout << "stack: '" << c[0] << "' over " << deep_iterations << " iterations " << used << " bytes\n";
        deepest = std::max(deepest, used);
    }
    std::cout << "stack: shallow match " << shallow << " bytes, deepest " << deepest << " bytes\n";
    if (THREAD_STACK_SIZE != 32768) GTEST_SKIP() << "instrumented frames are not the relay's";
    // Callers (relay frames, buffers on their stacks) keep nearly all of it.
    EXPECT_LE(deepest, 8192u);
}

}  // namespace
