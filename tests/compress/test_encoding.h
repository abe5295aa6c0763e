// Compressed test data made by zlib's and brotli's encoders, and a driver
// that decodes it in given pieces the way the relay will.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "compress/content_decoder.h"

// deflate comes in two forms on the wire.
enum test_encoding { ENCODE_GZIP, ENCODE_ZLIB, ENCODE_RAW_DEFLATE, ENCODE_BR };
constexpr test_encoding all_encodings[] = {ENCODE_GZIP, ENCODE_ZLIB, ENCODE_RAW_DEFLATE, ENCODE_BR};

const char* encoding_name(test_encoding e);
content_coding coding_of(test_encoding e);
std::string encode(test_encoding e, std::string_view text);
// Words, Cyrillic bytes and markup from a seeded generator, so that the
// data compresses like a page does.
std::string page_text(std::size_t size, std::uint32_t seed);

struct decode_run {
    std::string output;           // every decoded byte
    std::string trailing;         // input bytes reported as past the end
    std::int64_t consumed = 0;    // input bytes the decoder took
    decode_status last = DECODE_NEED_INPUT;  // status of the last call
    decode_status end = DECODE_NEED_INPUT;   // decode_end at the end of the body
    bool stalled = false;         // a call asked to be repeated but did nothing
};

// Size of the next piece, given how many bytes are left.
using piece_sizer = std::function<std::size_t(std::size_t left)>;

decode_run decode_in_pieces(content_coding coding, std::string_view encoded, const piece_sizer& next_piece,
                            std::int32_t out_capacity, const decode_limits& limits = default_decode_limits);
decode_run decode_split_at(content_coding coding, std::string_view encoded, std::size_t split,
                           std::int32_t out_capacity);
