// br through the brotli library's streaming decoder.
#include "compress/decoder_backends.h"

bool start_brotli(content_decoder& d) {
    // Null allocator arguments make the library use its default malloc and free.
    d.brotli = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    // close_decoder calls stop_brotli only when started is set, so a failed creation must leave it
    // false.
    d.started = d.brotli != nullptr;
    return d.started;
}

backend_step run_brotli(content_decoder& d, const std::uint8_t* in, std::int32_t in_length, std::uint8_t* out,
                        std::int32_t out_capacity) {
    std::size_t available_in = static_cast<std::size_t>(in_length);
    std::size_t available_out = static_cast<std::size_t>(out_capacity);
    // The call lowers both counts to what is left over, so step finds its totals by subtraction:
    // 100 bytes given with 30 left means 70 consumed.
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(d.brotli, &available_in, &in, &available_out, &out, nullptr);
    backend_step step{in_length - static_cast<std::int32_t>(available_in),
                      out_capacity - static_cast<std::int32_t>(available_out), DECODE_CORRUPT};
    switch (result) {
    case BROTLI_DECODER_RESULT_SUCCESS:
        step.status = DECODE_FINISHED;
        break;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        step.status = DECODE_NEED_INPUT;
        break;
    case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        step.status = DECODE_OUTPUT_FULL;
        break;
    // An error result keeps the DECODE_CORRUPT that step began with.
    default:
        break;
    }
    return step;
}

void stop_brotli(content_decoder& d) {
    BrotliDecoderDestroyInstance(d.brotli);
    d.brotli = nullptr;
}
