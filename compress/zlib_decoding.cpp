// gzip and deflate through zlib's inflate.
#include "compress/decoder_backends.h"

bool start_zlib(content_decoder& d, int window_bits) {
    d.zlib = z_stream{};
    if (inflateInit2(&d.zlib, window_bits) != Z_OK) {
        return false;
    }
    d.started = true;
    return true;
}

backend_step run_zlib(content_decoder& d, const std::uint8_t* in, std::int32_t in_length, std::uint8_t* out,
                      std::int32_t out_capacity) {
    // zlib never writes through next_in; its type predates const.
    d.zlib.next_in = const_cast<Bytef*>(in);
    d.zlib.avail_in = static_cast<uInt>(in_length);
    d.zlib.next_out = out;
    d.zlib.avail_out = static_cast<uInt>(out_capacity);
    const int result = inflate(&d.zlib, Z_NO_FLUSH);
    backend_step step{in_length - static_cast<std::int32_t>(d.zlib.avail_in),
                      out_capacity - static_cast<std::int32_t>(d.zlib.avail_out), DECODE_CORRUPT};
    if (result == Z_STREAM_END) {
        step.status = DECODE_FINISHED;
    } else if (result == Z_OK || result == Z_BUF_ERROR) {
        // Z_BUF_ERROR only says that no progress was possible: the input
        // is used up or there is no room.
        step.status = d.zlib.avail_in == 0 && d.zlib.avail_out > 0 ? DECODE_NEED_INPUT : DECODE_OUTPUT_FULL;
    }
    // Z_DATA_ERROR, Z_NEED_DICT (no dictionary is ever agreed over HTTP) and
    // Z_MEM_ERROR all end the stream.
    return step;
}

void stop_zlib(content_decoder& d) {
    inflateEnd(&d.zlib);
}
