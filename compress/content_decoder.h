// Streaming decoder of one response body in gzip, deflate or br: fed
// pieces of any split, it writes decoded bytes into the caller's bounded
// buffer.
#pragma once

#include <cstdint>

#include <brotli/decode.h>
#include <zlib.h>

#include "compress/content_coding.h"

enum decode_status : std::int32_t {
    // All input taken; the stream goes on in the next piece.
    DECODE_NEED_INPUT = 0,
    // The output buffer is full: call again with room (and the input not
    // yet consumed, or none), there may be more to come.
    DECODE_OUTPUT_FULL = 1,
    // The stream ended; input past its end was not consumed.
    DECODE_FINISHED = 2,
    // The data is not in the coding, or ended before the stream did.
    DECODE_CORRUPT = 3,
    // One of the caps of decode_limits was reached.
    DECODE_LIMIT = 4,
};

// Caps against a decompression bomb: a few hundred bytes of gzip expand
// to megabytes, a few kilobytes of br to gigabytes, and the relay would
// spend its time and the client's line on them.
struct decode_limits {
    std::int64_t max_output;   // decoded bytes of one body at most
    std::int64_t max_ratio;    // decoded bytes per encoded byte at most ...
    std::int64_t ratio_grace;  // ... once more than this many are decoded
};
// max_output is exact. The ratio is checked after each call, when the
// input the library took is known, so a call may pass it by the output
// buffer's size.

// 256 MiB: several times the largest text page anyone serves (64 MiB pages
// are already extreme), so only a bomb reaches it.
constexpr std::int64_t DECODE_MAX_OUTPUT = std::int64_t{256} << 20;
// Text compresses by 3 to 20 in practice and by a few hundred when it is
// one line repeated; deflate cannot pass 1032, so a stream beyond 256 is
// nearly all repetition, and br reaches millions only on purpose.
constexpr std::int64_t DECODE_MAX_RATIO = 256;
// The first bytes of a stream expand far more than the whole (a header
// and a dictionary's worth of output from a few bytes), so the ratio
// applies only past 1 MiB.
constexpr std::int64_t DECODE_RATIO_GRACE = std::int64_t{1} << 20;
constexpr decode_limits default_decode_limits = {DECODE_MAX_OUTPUT, DECODE_MAX_RATIO, DECODE_RATIO_GRACE};

struct decode_result {
    std::int32_t consumed;  // input bytes taken from the piece
    std::int32_t produced;  // bytes written to the output buffer
    std::int32_t trailing;  // bytes of the piece after the end of the stream
    decode_status status;
};

// One per response, on the heap (zlib's record alone is over 100 bytes and
// the relay's threads have small stacks).
struct content_decoder {
    content_coding coding;
    decode_limits limits;
    std::int64_t total_in;     // encoded bytes consumed so far
    std::int64_t total_out;    // decoded bytes produced so far
    decode_status stopped;     // DECODE_NEED_INPUT while the stream runs; then why it stopped
    bool started;              // the library's decoder has been set up
    bool held_back;            // the last call filled the room the caps left
    bool holding;              // deflate: first byte kept until the second tells the wrapping
    std::uint8_t held_byte;    // that first byte
    z_stream zlib;             // gzip and deflate
    BrotliDecoderState* brotli;  // br
};

// Null when coding is not one the decoder handles or memory is short.
content_decoder* open_decoder(content_coding coding, const decode_limits& limits);
void close_decoder(content_decoder* d);
// Decodes from in (in_length bytes) into out (at most out_capacity bytes).
// After DECODE_CORRUPT or DECODE_LIMIT every call returns the same status
// and takes nothing, so the caller may pass the rest on as it is.
decode_result decode_piece(content_decoder& d, const char* in, std::int32_t in_length, char* out,
                           std::int32_t out_capacity);
// The verdict when the body has ended (after decode_piece has been called
// until it needed input): DECODE_FINISHED when the stream ended,
// DECODE_LIMIT when a cap stopped it, DECODE_CORRUPT when it was cut short.
decode_status decode_end(const content_decoder& d);
