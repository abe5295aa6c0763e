/*
 * Checks when a decoder gives up on output that grows too large, and that ordinary text under the
 * same kinds of limit still comes through whole. Each test encodes a body, feeds it through
 * decode_in_pieces with a sizer for the input pieces and a fixed output room, and inspects the
 * returned run. The limits are, in order, a cap on total output, a highest ratio of output to
 * input, and a grace below which the ratio is not held against the stream. Most tests put one
 * limit out of reach so that the other must be what stops the run.
 */
#include <gtest/gtest.h>

#include <string>

#include "compress/content_decoder.h"
#include "tests/compress/test_encoding.h"

namespace {

const piece_sizer whole = [](std::size_t left) { return left; };
// Asks for 100 bytes even when fewer are left.
const piece_sizer pieces_of_100 = [](std::size_t) { return std::size_t{100}; };

// Zeros compress the best every coding can: deflate by about 1000, br by
// far more.
std::string bomb(test_encoding e, std::size_t expanded) {
    return encode(e, std::string(expanded, '\0'));
}

TEST(DecoderCaps, TotalOutputStopsABombAtTheCap) {
    // With a ratio of 2^30, a single input byte already allows far more than the 32 MiB of zeros,
    // so only the 1 MiB cap can stop these runs.
    constexpr decode_limits limits = {1 << 20, 1 << 30, 0};
    for (const test_encoding e : all_encodings) {
        const std::string encoded = bomb(e, 32 << 20);
        for (const auto& [how, sizer] : {std::pair{"whole", whole}, std::pair{"in pieces", pieces_of_100}}) {
            const decode_run run = decode_in_pieces(coding_of(e), encoded, sizer, 3000, limits);
            EXPECT_EQ(run.last, DECODE_LIMIT) << encoding_name(e) << ", " << how;
            EXPECT_EQ(run.end, DECODE_LIMIT) << encoding_name(e) << ", " << how;
            EXPECT_EQ(static_cast<std::int64_t>(run.output.size()), limits.max_output) << encoding_name(e) << ", "
                                                                                       << how;
            // What the decoder did not take is left for the caller to pass on.
            EXPECT_LT(run.consumed, static_cast<std::int64_t>(encoded.size())) << encoding_name(e) << ", " << how;
        }
    }
}

TEST(DecoderCaps, RatioStopsABombPastTheGrace) {
    // The 2^40 cap is out of reach, leaving the ratio to act. The shift needs a 64-bit operand, as
    // 1 << 40 would overflow an int.
    constexpr decode_limits limits = {std::int64_t{1} << 40, 50, 64 << 10};
    constexpr std::int32_t room = 3000;
    for (const test_encoding e : all_encodings) {
        const std::string encoded = bomb(e, 32 << 20);
        for (const auto& [how, sizer] : {std::pair{"whole", whole}, std::pair{"in pieces", pieces_of_100}}) {
            const decode_run run = decode_in_pieces(coding_of(e), encoded, sizer, room, limits);
            EXPECT_EQ(run.last, DECODE_LIMIT) << encoding_name(e) << ", " << how;
            // The ratio is known only after a call, which may have filled
            // the room once more.
            const auto decoded = static_cast<std::int64_t>(run.output.size());
            EXPECT_GE(decoded, limits.ratio_grace) << encoding_name(e) << ", " << how;
            // With 100 bytes consumed the ratio allows 5000, less than the 65536 of grace, so the
            // bound is 65536 + 3000 = 68536. With 2000 consumed the ratio takes over: 100000 +
            // 3000 = 103000.
            EXPECT_LE(decoded, std::max(limits.ratio_grace, limits.max_ratio * run.consumed) + room)
                << encoding_name(e) << ", " << how;
        }
    }
}

TEST(DecoderCaps, DefaultsStopABrBombEarly) {
    const std::string encoded = bomb(ENCODE_BR, 64 << 20);
    // Makes sure the input really is a bomb: 64 MiB from under 1000 bytes is a ratio above 67000.
    ASSERT_LT(encoded.size(), 1000u);
    const decode_run run = decode_in_pieces(CODING_BR, encoded, whole, 3072);
    EXPECT_EQ(run.end, DECODE_LIMIT);
    EXPECT_LE(static_cast<std::int64_t>(run.output.size()), DECODE_RATIO_GRACE);
}

TEST(DecoderCaps, TextWithinTheCapsPassesWhole) {
    // A page that compresses as pages do stays under a ratio a bomb passes.
    constexpr decode_limits limits = {4 << 20, 20, 16 << 10};
    const std::string text = page_text(2 << 20, 7);
    for (const test_encoding e : all_encodings) {
        const decode_run run = decode_in_pieces(coding_of(e), encode(e, text), pieces_of_100, 1500, limits);
        EXPECT_TRUE(run.output == text) << encoding_name(e) << ": " << run.output.size() << " bytes";
        EXPECT_EQ(run.end, DECODE_FINISHED) << encoding_name(e);
    }
}

TEST(DecoderCaps, OutputOfExactlyTheCapFinishes) {
    const std::string text = page_text(5000, 8);
    const decode_limits limits = {static_cast<std::int64_t>(text.size()), 1 << 30, 0};
    for (const test_encoding e : all_encodings) {
        const std::string encoded = encode(e, text);
        // Stepping by 7 samples the split points instead of trying each one.
        for (std::size_t split = 1; split < encoded.size(); split += 7) {
            bool first = true;
            // The first call gives split bytes and later calls all the rest. The flag is captured
            // by reference and declared inside the loop, so every run starts afresh.
            const piece_sizer sizer = [&](std::size_t left) {
                const std::size_t size = first ? split : left;
                first = false;
                return size;
            };
            const decode_run run = decode_in_pieces(coding_of(e), encoded, sizer, 1000, limits);
            EXPECT_EQ(run.output, text) << encoding_name(e) << " split at " << split;
            // Reaching the cap is not yet a limit: the decoder must still take what follows the
            // last text byte, such as gzip's checksum and length, and report the end.
            EXPECT_EQ(run.end, DECODE_FINISHED) << encoding_name(e) << " split at " << split;
        }
    }
}

TEST(DecoderCaps, OneByteOverTheCapIsALimit) {
    const std::string text = page_text(5000, 9);
    const decode_limits limits = {static_cast<std::int64_t>(text.size()) - 1, 1 << 30, 0};
    for (const test_encoding e : all_encodings) {
        const decode_run run = decode_in_pieces(coding_of(e), encode(e, text), pieces_of_100, 1000, limits);
        // For a text of 5000 bytes the cap is 4999: those bytes are still delivered, and only the
        // one beyond them turns the result into a limit.
        EXPECT_EQ(run.output, text.substr(0, text.size() - 1)) << encoding_name(e);
        EXPECT_EQ(run.end, DECODE_LIMIT) << encoding_name(e);
    }
}

}  // namespace
