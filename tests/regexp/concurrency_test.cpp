/*
 * Runs one compiled pattern on several threads at once and checks that each gets its own right
 * answer. The test gives every worker a different text with precomputed spans, releases them
 * together through one event, then waits for each worker's done event before reading its counters.
 * A byte copy of the compiled block taken before the start is compared at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "tests/regexp/program_view.h"

namespace {

constexpr int thread_count = 8;
constexpr int rounds = 2000;

struct worker {
    const regexp* compiled = nullptr;
    latched_event* go = nullptr;
    std::string text;
    match_span whole{0, 0};
    match_span name{0, 0};
    match_span value{0, 0};
    int rounds_done = 0;
    int wrong = 0;
    latched_event done;
};

bool is_expected(const match_record& record, const worker& w) {
    // Spans are offsets from this pointer, so the text must stay unchanged from the match to the
    // check.
    const char* text = w.text.c_str();
    return group_span(record, text, 0) == w.whole && group_span(record, text, 1) == w.name &&
           group_span(record, text, 2) == w.value;
}

void run_worker(void* raw) {
    auto* w = static_cast<worker*>(raw);
    w->go->wait();
    for (int i = 0; i < rounds; ++i) {
        // The record is local to the round; the compiled pattern is the part that threads share.
        match_record record{};
        match_record_init(&record, w->compiled);
        if (regexp_match(&record, w->text.c_str()) != 1 || !is_expected(record, *w)) ++w->wrong;
        ++w->rounds_done;
    }
    // Comes last, since the test reads the counters once this is set.
    w->done.set();
}

// Workers outlive the test: a finished thread may still be leaving set().
worker workers[thread_count];
latched_event go;

TEST(RegexpConcurrency, ThreadsShareOneCompiledPattern) {
    // The doubled backslashes leave a real one in the set, so it holds backslash, CR and LF.
    regexp_ptr compiled(regexp_compile("[\\\r\\\n]([A-Za-z-]+): *([0-9]+) *[\\\r\\\n]"));
    ASSERT_TRUE(compiled);
    const std::size_t block_size = sizeof(regexp) + program_size(compiled.get());
    const std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(compiled.get()),
                                            reinterpret_cast<unsigned char*>(compiled.get()) + block_size);
    for (int i = 0; i < thread_count; ++i) {
        worker& w = workers[i];
        w.compiled = compiled.get();
        w.go = &go;
        // Every worker's match sits elsewhere, with groups of other lengths.
        const std::string lead = "HTTP/1.1 200 OK" + std::string(static_cast<std::size_t>(i), ' ');
        const std::string name = "X-Item-" + std::string(static_cast<std::size_t>(i + 1), 'n');
        const std::string digits(static_cast<std::size_t>(2 * i + 1), '7');
        w.text = lead + "\r\n" + name + ": " + digits + "\r\n\r\n";
        const long at = static_cast<long>(lead.size());
        // The set takes one byte, so the match starts at LF, not CR, and ends after the next CR.
        // For i = 0 the lead has 15 bytes, giving whole {16, 29}, name {17, 25} and value {27,
        // 28}.
        w.whole = {at + 1, at + 2 + static_cast<long>(name.size() + 2 + digits.size()) + 1};
        w.name = {at + 2, at + 2 + static_cast<long>(name.size())};
        w.value = {w.name.end + 2, w.name.end + 2 + static_cast<long>(digits.size())};
        ASSERT_TRUE(start_thread(run_worker, &w));
    }
    // A worker may reach its wait after this call, so the event has to stay set.
    go.set();
    for (auto& w : workers) {
        ASSERT_TRUE(w.done.wait_for_milliseconds(60000));
        EXPECT_EQ(w.rounds_done, rounds);
        EXPECT_EQ(w.wrong, 0) << w.text;
    }
    const std::vector<unsigned char> after(reinterpret_cast<unsigned char*>(compiled.get()),
                                           reinterpret_cast<unsigned char*>(compiled.get()) + block_size);
    EXPECT_EQ(before, after) << "matching never writes to the compiled pattern";
}

}  // namespace
