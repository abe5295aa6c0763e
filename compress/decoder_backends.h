// The two libraries behind content_decoder, each run on one stretch of
// input and output.
#pragma once

#include <cstdint>

#include "compress/content_decoder.h"

struct backend_step {
    std::int32_t consumed;  // input bytes the library took
    std::int32_t produced;  // output bytes it wrote
    decode_status status;   // NEED_INPUT, OUTPUT_FULL, FINISHED or CORRUPT
};

// window_bits as inflateInit2 takes them: 31 gzip, 15 zlib, -15 raw.
bool start_zlib(content_decoder& d, int window_bits);
backend_step run_zlib(content_decoder& d, const std::uint8_t* in, std::int32_t in_length, std::uint8_t* out,
                      std::int32_t out_capacity);
void stop_zlib(content_decoder& d);

bool start_brotli(content_decoder& d);
backend_step run_brotli(content_decoder& d, const std::uint8_t* in, std::int32_t in_length, std::uint8_t* out,
                        std::int32_t out_capacity);
void stop_brotli(content_decoder& d);
