/*
 * Compresses test text in one call with zlib's or brotli's encoder and decodes it again piece by
 * piece, so that a test can compare the two. encode picks the encoder, and coding_of gives the
 * coding under which to open the decoder. decode_in_pieces owns the decoder and the output buffer
 * and cuts the input; feed_piece drives the decoder over one cut and adds to the decode_run that
 * all pieces share.
 */
#include "tests/compress/test_encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include <brotli/encode.h>
#include <zlib.h>

namespace {

// What servers use on the fly; the highest quality takes seconds a megabyte.
constexpr int BROTLI_ENCODING_QUALITY = 5;

// A single deflate call with Z_FINISH must end the stream, which needs a buffer of deflateBound's
// size for this very stream. window_bits chooses the wrapper as well as the window.
std::string deflate_with(std::string_view text, int window_bits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string brotli_encode(std::string_view text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
    // Goes in as the room in the buffer and comes back as the number of bytes written.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_ENCODING_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// Feeds one piece, calling again while the decoder has output waiting.
void feed_piece(content_decoder& d, std::string_view piece, std::vector<char>& out, decode_run& run) {
    std::size_t at = 0;
    for (;;) {
        const decode_result r = decode_piece(d, piece.data() + at, static_cast<std::int32_t>(piece.size() - at),
                                             out.data(), static_cast<std::int32_t>(out.size()));
        EXPECT_LE(r.produced, static_cast<std::int32_t>(out.size()));
        run.output.append(out.data(), static_cast<std::size_t>(r.produced));
        run.consumed += r.consumed;
        at += static_cast<std::size_t>(r.consumed);
        run.last = r.status;
        // Bytes past the end of the stream are not counted as consumed: if the stream ends after
        // 60 bytes of a 100-byte piece, 40 must be reported here.
        if (r.trailing > 0) {
            EXPECT_EQ(static_cast<std::size_t>(r.trailing), piece.size() - at);
            run.trailing.append(piece.substr(at, static_cast<std::size_t>(r.trailing)));
        }
        // A full output buffer is the one reason to call again with the rest of the piece. On any
        // other status the caller moves on by the whole piece, so input left behind would be lost.
        if (r.status != DECODE_OUTPUT_FULL) {
            if (r.status == DECODE_NEED_INPUT) {
                EXPECT_EQ(at, piece.size()) << "input left when asking for more";
            }
            return;
        }
        // Without progress the same call would repeat forever; the flag also ends the loop in
        // decode_in_pieces.
        if (r.consumed == 0 && r.produced == 0) {
            run.stalled = true;
            return;
        }
    }
}

}  // namespace

const char* encoding_name(test_encoding e) {
    // Indexed by the enum's value, so the order must follow test_encoding.
    constexpr std::array<const char*, 4> names = {"gzip", "zlib deflate", "raw deflate", "br"};
    return names[e];
}

content_coding coding_of(test_encoding e) {
    // Both deflate forms go under one coding, so the decoder has to tell them apart by their
    // bytes.
    constexpr std::array<content_coding, 4> codings = {CODING_GZIP, CODING_DEFLATE, CODING_DEFLATE, CODING_BR};
    return codings[e];
}

std::string encode(test_encoding e, std::string_view text) {
    switch (e) {
    case ENCODE_GZIP:
        // MAX_WBITS is 15, and zlib takes 31 as a gzip wrapper, 15 as a zlib wrapper and -15 as no
        // wrapper.
        return deflate_with(text, 16 + MAX_WBITS);
    case ENCODE_ZLIB:
        return deflate_with(text, MAX_WBITS);
    case ENCODE_RAW_DEFLATE:
        return deflate_with(text, -MAX_WBITS);
    default:
        return brotli_encode(text);
    }
}

std::string page_text(std::size_t size, std::uint32_t seed) {
    constexpr std::array<const char*, 12> words = {
        "<p>",  "\xCF\xF0\xE8\xE2\xE5\xF2", "\xEC\xE8\xF0", " ", "</p>\n", "relay", "\xB8\xE6\xE8\xEA",
        ", ",   "<a href=\"/x?q=%D0%81\">",  "</a>", "\xA8\xC6\xC8\xCA", "2026"};
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> noise(0, 255);
    std::string text;
    while (text.size() < size) {
        text += words[pick(random)];
        if (pick(random) == 0) {
            // A little noise, so that the data is not all repetition.
            text += static_cast<char>(noise(random));
        }
    }
    // The last word may overshoot the size and is then cut, even in its middle.
    text.resize(size);
    return text;
}

decode_run decode_in_pieces(content_coding coding, std::string_view encoded, const piece_sizer& next_piece,
                            std::int32_t out_capacity, const decode_limits& limits) {
    decode_run run;
    const std::unique_ptr<content_decoder, void (*)(content_decoder*)> d(open_decoder(coding, limits),
                                                                         close_decoder);
    EXPECT_NE(d, nullptr);
    if (d == nullptr) {
        return run;
    }
    // Exactly the capacity, so that a write past it shows under the sanitizer.
    std::vector<char> out(static_cast<std::size_t>(out_capacity));
    std::size_t at = 0;
    while (at < encoded.size() && !run.stalled) {
        // At least one byte, so that the loop moves on, and at most what is left: with 700 bytes
        // left, 1500 becomes 700 and 0 becomes 1.
        const std::size_t size = std::min(std::max<std::size_t>(next_piece(encoded.size() - at), 1),
                                          encoded.size() - at);
        feed_piece(*d, encoded.substr(at, size), out, run);
        at += size;
    }
    run.end = decode_end(*d);
    return run;
}

decode_run decode_split_at(content_coding coding, std::string_view encoded, std::size_t split,
                           std::int32_t out_capacity) {
    bool first = true;
    return decode_in_pieces(
        coding, encoded,
        [&](std::size_t left) {
            // The second call asks for all the rest, which makes two pieces; a split at or past
            // the end makes one.
            const std::size_t size = first ? split : left;
            first = false;
            return size;
        },
        out_capacity);
}
