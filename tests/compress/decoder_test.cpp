/*
 * Runs the content decoder over whole, split, cut and damaged streams in every test encoding and
 * checks output, status and how much input was taken. Most tests go through decode_in_pieces or
 * decode_split_at, which drive a decoder and collect a decode_run. Two use the calls directly:
 * open_decoder, decode_piece with the input at hand, decode_end once no more will come, then
 * close_decoder. Together they fix the contract that a stream finishes only when complete, that
 * bytes after it are left to the caller, and that a failure is final.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "compress/content_decoder.h"
#include "tests/compress/test_encoding.h"

namespace {

const piece_sizer one_byte = [](std::size_t) { return std::size_t{1}; };
const piece_sizer whole = [](std::size_t left) { return left; };

TEST(DecoderRoundTrip, SmallBodySplitAtEveryByte) {
    const std::string text = page_text(600, 1);
    for (const test_encoding e : all_encodings) {
        const std::string encoded = encode(e, text);
        // Runs from 1 to size - 1, so neither part is empty and the cut falls inside headers and
        // trailers too.
        for (std::size_t split = 1; split < encoded.size(); ++split) {
            // A roomy buffer, and one so small that the decoder stops often.
            for (const std::int32_t capacity : {4096, 7}) {
                const decode_run run = decode_split_at(coding_of(e), encoded, split, capacity);
                ASSERT_EQ(run.output, text) << encoding_name(e) << " split at " << split << ", room " << capacity;
                EXPECT_EQ(run.last, DECODE_FINISHED) << encoding_name(e) << " split at " << split;
                EXPECT_EQ(run.end, DECODE_FINISHED) << encoding_name(e) << " split at " << split;
                EXPECT_TRUE(run.trailing.empty()) << encoding_name(e) << " split at " << split;
            }
        }
    }
}

TEST(DecoderRoundTrip, SmallBodyOneByteAtATimeIntoOneByteOfRoom) {
    const std::string text = page_text(300, 2);
    for (const test_encoding e : all_encodings) {
        const decode_run run = decode_in_pieces(coding_of(e), encode(e, text), one_byte, 1);
        // One byte in and one byte out forces the decoder to keep its state across the greatest
        // number of calls; neither side may wait for more than that.
        EXPECT_EQ(run.output, text) << encoding_name(e);
        EXPECT_EQ(run.end, DECODE_FINISHED) << encoding_name(e);
        EXPECT_FALSE(run.stalled) << encoding_name(e);
    }
}

TEST(DecoderRoundTrip, LargeBodyInRandomPiecesAndRoom) {
    const std::string text = page_text(3 << 20, 3);
    for (const test_encoding e : all_encodings) {
        const std::string encoded = encode(e, text);
        for (const std::uint32_t seed : {11u, 12u, 13u}) {
            // Fixed seeds make a failure repeatable. The room is drawn once for the run, before
            // the sizer starts drawing a new piece size from the same generator on each call.
            std::mt19937 random(seed);
            std::uniform_int_distribution<std::size_t> piece(1, 6000);
            const auto capacity = std::uniform_int_distribution<std::int32_t>(1, 4096)(random);
            const decode_run run =
                decode_in_pieces(coding_of(e), encoded, [&](std::size_t) { return piece(random); }, capacity);
            // Compared whole, so a failure does not print megabytes.
            EXPECT_TRUE(run.output == text) << encoding_name(e) << " seed " << seed << ": " << run.output.size()
                                            << " of " << text.size() << " bytes";
            EXPECT_EQ(run.end, DECODE_FINISHED) << encoding_name(e) << " seed " << seed;
        }
    }
}

TEST(DecoderRoundTrip, EmptyTextInEveryCoding) {
    for (const test_encoding e : all_encodings) {
        // Empty text still encodes to a stream with bytes of its own, so it must finish, unlike
        // the body of no bytes at all tested further down.
        const decode_run run = decode_in_pieces(coding_of(e), encode(e, ""), one_byte, 16);
        EXPECT_EQ(run.output, "") << encoding_name(e);
        EXPECT_EQ(run.end, DECODE_FINISHED) << encoding_name(e);
    }
}

TEST(DecoderTrailing, BytesAfterTheStreamAreReportedNotTaken) {
    const std::string text = page_text(2000, 4);
    // Looks like what can follow a chunked body on a kept connection: the end of a chunk, the last
    // chunk and the start of the next response. Taking any of it would damage that response.
    const std::string after = "\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n";
    for (const test_encoding e : all_encodings) {
        const std::string encoded = encode(e, text);
        const std::string body = encoded + after;
        for (const auto& [how, sizer] : {std::pair{"whole", whole}, std::pair{"byte by byte", one_byte}}) {
            const decode_run run = decode_in_pieces(coding_of(e), body, sizer, 512);
            EXPECT_EQ(run.output, text) << encoding_name(e) << ", " << how;
            EXPECT_EQ(run.trailing, after) << encoding_name(e) << ", " << how;
            // Consumed must stop exactly at the end of the encoding, even when the following bytes
            // arrive in the same piece.
            EXPECT_EQ(run.consumed, static_cast<std::int64_t>(encoded.size())) << encoding_name(e) << ", " << how;
            EXPECT_EQ(run.end, DECODE_FINISHED) << encoding_name(e) << ", " << how;
        }
    }
}

TEST(DecoderTrailing, ASecondGzipMemberIsTrailing) {
    // Browsers differ on concatenated members; the relay decodes the first
    // and hands the rest back rather than guess.
    const std::string second = encode(ENCODE_GZIP, "second");
    const decode_run run = decode_in_pieces(CODING_GZIP, encode(ENCODE_GZIP, "first") + second, whole, 64);
    EXPECT_EQ(run.output, "first");
    EXPECT_EQ(run.trailing, second);
}

TEST(DecoderTruncated, EveryCutShortStreamEndsCorruptWithAPrefix) {
    const std::string text = page_text(700, 5);
    // Caps far from reached, with and without a grace, must not be blamed.
    const decode_limits limit_sets[] = {default_decode_limits, {1 << 30, 1 << 20, 0}};
    for (const test_encoding e : all_encodings) {
        const std::string encoded = encode(e, text);
        for (std::size_t cut = 1; cut < encoded.size(); ++cut) {
            for (const decode_limits& limits : limit_sets) {
                const decode_run run = decode_in_pieces(coding_of(e), encoded.substr(0, cut), whole, 256, limits);
                // Holds for the latest cuts as well: gzip short of its final byte may already have
                // given the whole text, yet its trailer is incomplete and the end must be corrupt.
                EXPECT_EQ(run.end, DECODE_CORRUPT) << encoding_name(e) << " cut at " << cut;
                // Output given before the cut must be the beginning of the text. Output longer
                // than the text would fail here too, since the lengths would differ.
                EXPECT_EQ(text.compare(0, run.output.size(), run.output), 0) << encoding_name(e) << " cut at " << cut;
            }
        }
    }
}

TEST(DecoderTruncated, AnEmptyBodyIsCutShort) {
    for (const content_coding c : {CODING_GZIP, CODING_DEFLATE, CODING_BR}) {
        content_decoder* d = open_decoder(c, default_decode_limits);
        ASSERT_NE(d, nullptr);
        char out[16];
        // No input is not an error by itself, as more could still arrive. Only decode_end, which
        // says that nothing will, turns the wait into corruption.
        EXPECT_EQ(decode_piece(*d, "", 0, out, sizeof out).status, DECODE_NEED_INPUT) << coding_names[c];
        EXPECT_EQ(decode_end(*d), DECODE_CORRUPT) << coding_names[c];
        close_decoder(d);
    }
}

// spoil is a plain function pointer, so the lambdas in the table cannot capture anything.
struct corrupt_case {
    const char* what;
    test_encoding encoding;
    void (*spoil)(std::string& bytes);
};

// Counts from the end, 0 being the final byte; back must be less than the size. A gzip stream ends
// in a 4-byte CRC and a 4-byte length, so 7 reaches the first CRC byte and 0 the last length byte.
char& last(std::string& bytes, std::size_t back) {
    return bytes[bytes.size() - 1 - back];
}

TEST(DecoderCorrupt, DamagedStreamsStopAndTakeNothingMore) {
    // Byte 2 of a gzip header is the method, where 8 means deflate. In raw deflate, the OR with
    // 0x06 sets both block type bits whatever the encoder chose, giving the reserved type 3 and
    // leaving the final-block flag alone.
    const corrupt_case cases[] = {
        {"gzip with a wrong magic number", ENCODE_GZIP, [](std::string& b) { b[0] ^= 0x01; }},
        {"gzip with an unknown method", ENCODE_GZIP, [](std::string& b) { b[2] = 7; }},
        {"gzip with a wrong CRC", ENCODE_GZIP, [](std::string& b) { last(b, 7) ^= 0x5A; }},
        {"gzip with a wrong length", ENCODE_GZIP, [](std::string& b) { last(b, 0) ^= 0x40; }},
        {"zlib with a wrong Adler sum", ENCODE_ZLIB, [](std::string& b) { last(b, 0) ^= 0x5A; }},
        // The stored block it is then taken for has lengths that disagree.
        {"zlib whose header check fails is read as raw and fails", ENCODE_ZLIB,
         [](std::string& b) { b[1] ^= 0x01; }},
        {"raw deflate with the reserved block type", ENCODE_RAW_DEFLATE, [](std::string& b) { b[0] |= 0x06; }},
        {"br with the reserved window size", ENCODE_BR, [](std::string& b) { b[0] = 0x11; }},
        {"br cut and joined to itself", ENCODE_BR, [](std::string& b) { b = b.substr(0, b.size() / 2) + b; }},
    };
    const std::string text = page_text(5000, 6);
    for (const auto& c : cases) {
        // Encoded anew for each case, because spoil changes the bytes in place.
        std::string bytes = encode(c.encoding, text);
        c.spoil(bytes);
        for (const auto& [how, sizer] : {std::pair{"whole", whole}, std::pair{"byte by byte", one_byte}}) {
            const decode_run run = decode_in_pieces(coding_of(c.encoding), bytes, sizer, 300);
            EXPECT_EQ(run.last, DECODE_CORRUPT) << c.what << ", " << how;
            EXPECT_EQ(run.end, DECODE_CORRUPT) << c.what << ", " << how;
            // Allows the full text but no more: a wrong checksum or length can show only after all
            // 5000 bytes have been handed out. Callers may therefore hold output from a stream
            // that later proves corrupt.
            EXPECT_LT(run.output.size(), text.size() + 1) << c.what << ", " << how;
            EXPECT_LE(run.consumed, static_cast<std::int64_t>(bytes.size())) << c.what << ", " << how;
        }
    }
}

TEST(DecoderCorrupt, NoCallAfterAFailureTakesInput) {
    content_decoder* d = open_decoder(CODING_GZIP, default_decode_limits);
    ASSERT_NE(d, nullptr);
    char out[64];
    EXPECT_EQ(decode_piece(*d, "not gzip at all", 15, out, sizeof out).status, DECODE_CORRUPT);
    // A valid stream must not revive the failed decoder: it keeps answering corrupt with nothing
    // consumed or produced, so a new stream needs a new decoder.
    const std::string good = encode(ENCODE_GZIP, "text");
    const decode_result again = decode_piece(*d, good.data(), static_cast<std::int32_t>(good.size()), out, sizeof out);
    EXPECT_EQ(again.status, DECODE_CORRUPT);
    EXPECT_EQ(again.consumed, 0);
    EXPECT_EQ(again.produced, 0);
    close_decoder(d);
}

TEST(DecoderOpen, OnlyTheThreeCodingsOpen) {
    // These are the two values decodable_coding gives when there is nothing to decode or no way to
    // do it. Opening them yields null, and close_decoder accepts that null.
    EXPECT_EQ(open_decoder(CODING_UNKNOWN, default_decode_limits), nullptr);
    EXPECT_EQ(open_decoder(CODING_IDENTITY, default_decode_limits), nullptr);
    close_decoder(nullptr);
}

}  // namespace
