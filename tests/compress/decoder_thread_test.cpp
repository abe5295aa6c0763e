// The relay decodes on its connection threads, whose stacks are small:
// zlib and brotli must fit in them beside the caller.
#include <gtest/gtest.h>

#include <string>

#include "compress/content_decoder.h"
#include "platform/thread.h"
#include "tests/compress/test_encoding.h"

namespace {

constexpr int WAIT_MS = 60000;

struct thread_decode {
    content_coding coding;
    std::string encoded;
    decode_run run;
    latched_event done;
};

void decode_on_thread(void* raw) {
    auto* job = static_cast<thread_decode*>(raw);
    job->run = decode_in_pieces(job->coding, job->encoded, [](std::size_t) { return std::size_t{1500}; }, 3072);
    job->done.set();
}

TEST(DecoderThread, EveryCodingDecodesOnAThreadOfTheProgramsStack) {
    const std::string text = page_text(256 << 10, 10);
    for (const test_encoding e : all_encodings) {
        thread_decode job{coding_of(e), encode(e, text), {}, {}};
        ASSERT_TRUE(start_thread(decode_on_thread, &job)) << encoding_name(e);
        ASSERT_TRUE(job.done.wait_for_milliseconds(WAIT_MS)) << encoding_name(e);
        EXPECT_TRUE(job.run.output == text) << encoding_name(e);
        EXPECT_EQ(job.run.end, DECODE_FINISHED) << encoding_name(e);
    }
}

}  // namespace
