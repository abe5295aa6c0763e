// One body's decoder: the caps, the choice between zlib-wrapped and raw
// deflate, and the hand-over to the library that does the work.
#include <algorithm>
#include <new>

#include "compress/content_decoder.h"
#include "compress/decoder_backends.h"

namespace {

// inflateInit2's window bits: 15 for the largest window, +16 for a gzip
// wrapper, negative for none.
constexpr int GZIP_WINDOW_BITS = 16 + MAX_WBITS;
constexpr int ZLIB_WINDOW_BITS = MAX_WBITS;
constexpr int RAW_WINDOW_BITS = -MAX_WBITS;

// Decoded bytes the caps allow after input_total encoded bytes.
std::int64_t allowed_output(const decode_limits& l, std::int64_t input_total) {
    std::int64_t by_ratio = l.max_output;
    if (l.max_ratio <= 0) {
        by_ratio = l.ratio_grace;
    } else if (input_total <= l.max_output / l.max_ratio) {
        by_ratio = std::max(l.ratio_grace, l.max_ratio * input_total);
    }
    return std::min(l.max_output, by_ratio);
}

// "deflate" means a zlib stream, but some servers send raw deflate and
// browsers take both; a zlib header is a method of 8, a window of at most
// 32 KiB and a check that makes the pair a multiple of 31. Raw deflate
// starts that way only in a stored block with non-zero padding, which no
// encoder writes.
bool zlib_wrapped(std::uint8_t first, std::uint8_t second) {
    const unsigned pair = (static_cast<unsigned>(first) << 8) | second;
    return (first & 0x0F) == Z_DEFLATED && (first >> 4) <= 7 && pair % 31 == 0;
}

// Sets up inflate for a deflate body once two bytes are known. Returns the
// input bytes taken (a first byte is kept aside until a second comes), or
// -1 when zlib fails.
std::int32_t start_deflate(content_decoder& d, const std::uint8_t* in, std::int32_t in_length, std::uint8_t* out) {
    if (in_length == 0) {
        return 0;
    }
    if (!d.holding && in_length == 1) {
        d.held_byte = in[0];
        d.holding = true;
        d.total_in += 1;
        return 1;
    }
    const std::uint8_t first = d.holding ? d.held_byte : in[0];
    const std::uint8_t second = d.holding ? in[0] : in[1];
    if (!start_zlib(d, zlib_wrapped(first, second) ? ZLIB_WINDOW_BITS : RAW_WINDOW_BITS)) {
        return -1;
    }
    if (d.holding) {
        // One byte is less than any deflate code that writes a byte, so it
        // needs no room.
        d.holding = false;
        const backend_step step = run_zlib(d, &d.held_byte, 1, out, 0);
        return step.consumed == 1 && step.status != DECODE_CORRUPT ? 0 : -1;
    }
    return 0;
}

backend_step run_backend(content_decoder& d, const std::uint8_t* in, std::int32_t in_length, std::uint8_t* out,
                         std::int32_t out_capacity) {
    if (d.coding == CODING_BR) {
        return run_brotli(d, in, in_length, out, out_capacity);
    }
    return run_zlib(d, in, in_length, out, out_capacity);
}

// The status of a step that ran with room output bytes, cut by the caps
// to less than the caller's buffer when cut is set.
decode_status capped_status(const content_decoder& d, const backend_step& step, std::int32_t in_length,
                            std::int32_t room, bool cut) {
    if (step.status == DECODE_CORRUPT || step.status == DECODE_FINISHED) {
        return step.status;
    }
    // The room assumed all input would be taken; less was.
    if (d.total_out > allowed_output(d.limits, d.total_in)) {
        return DECODE_LIMIT;
    }
    if (!cut || step.produced < room) {
        return step.status;
    }
    // Input left over means the library waits for room the caps deny.
    // With all input taken, more input may raise the ratio's allowance,
    // or show that only the stream's trailer was left.
    return step.consumed < in_length ? DECODE_LIMIT : DECODE_NEED_INPUT;
}

}  // namespace

content_decoder* open_decoder(content_coding coding, const decode_limits& limits) {
    if (coding != CODING_GZIP && coding != CODING_DEFLATE && coding != CODING_BR) {
        return nullptr;
    }
    auto* d = new (std::nothrow) content_decoder{};
    if (d == nullptr) {
        return nullptr;
    }
    d->coding = coding;
    d->limits = limits;
    d->stopped = DECODE_NEED_INPUT;
    // deflate waits for its first two bytes to know its wrapping.
    const bool ready = coding == CODING_DEFLATE || (coding == CODING_GZIP ? start_zlib(*d, GZIP_WINDOW_BITS)
                                                                          : start_brotli(*d));
    if (!ready) {
        delete d;
        return nullptr;
    }
    return d;
}

void close_decoder(content_decoder* d) {
    if (d == nullptr) {
        return;
    }
    if (d->started && d->coding == CODING_BR) {
        stop_brotli(*d);
    } else if (d->started) {
        stop_zlib(*d);
    }
    delete d;
}

decode_result decode_piece(content_decoder& d, const char* in, std::int32_t in_length, char* out,
                           std::int32_t out_capacity) {
    in_length = in != nullptr ? std::max(in_length, 0) : 0;
    out_capacity = out != nullptr ? std::max(out_capacity, 0) : 0;
    decode_result r{0, 0, 0, d.stopped};
    if (d.stopped != DECODE_NEED_INPUT) {
        r.trailing = d.stopped == DECODE_FINISHED ? in_length : 0;
        return r;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(in);
    // zlib refuses a null output even with no room.
    std::uint8_t no_room = 0;
    auto* target = out != nullptr ? reinterpret_cast<std::uint8_t*>(out) : &no_room;
    if (!d.started) {
        r.consumed = start_deflate(d, bytes, in_length, target);
        if (r.consumed < 0 || !d.started) {
            d.stopped = r.consumed < 0 ? DECODE_CORRUPT : DECODE_NEED_INPUT;
            r.consumed = std::max(r.consumed, 0);
            r.status = d.stopped;
            return r;
        }
    }
    const std::int32_t left = in_length - r.consumed;
    const std::int64_t allowance = allowed_output(d.limits, d.total_in + left) - d.total_out;
    const auto room = static_cast<std::int32_t>(std::clamp<std::int64_t>(allowance, 0, out_capacity));
    const backend_step step = run_backend(d, bytes + r.consumed, left, target, room);
    d.total_in += step.consumed;
    d.total_out += step.produced;
    r.consumed += step.consumed;
    r.produced = step.produced;
    r.status = capped_status(d, step, left, room, room < out_capacity);
    d.held_back = r.status == DECODE_NEED_INPUT && room < out_capacity && step.produced == room;
    if (r.status != DECODE_NEED_INPUT && r.status != DECODE_OUTPUT_FULL) {
        d.stopped = r.status;
    }
    r.trailing = r.status == DECODE_FINISHED ? in_length - r.consumed : 0;
    return r;
}

decode_status decode_end(const content_decoder& d) {
    if (d.stopped != DECODE_NEED_INPUT) {
        return d.stopped;
    }
    // Cut short, unless the caps held back what was still to come.
    return d.held_back ? DECODE_LIMIT : DECODE_CORRUPT;
}
