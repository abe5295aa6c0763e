// The content decoder fed in pieces into a small buffer, checked against
// one call over the whole body into a large one. Input: a selector byte
// (coding, and whether small caps apply), a count k, k piece lengths used
// in turn, an output room, then the body.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "compress/content_decoder.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Small enough that a fuzzed bomb reaches them within a run.
constexpr decode_limits small_limits = {256 << 10, 8, 4 << 10};

struct fuzz_input {
    content_coding coding;
    decode_limits limits;
    std::vector<int> piece_lengths;
    int room;
    std::string body;
};

fuzz_input read_input(const std::uint8_t* data, std::size_t size) {
    fuzz_input input{static_cast<content_coding>(data[0] % DECODABLE_CODING_COUNT),
                     (data[0] & 0x80) ? small_limits : default_decode_limits, {}, 1, {}};
    std::size_t at = 1;
    const std::size_t count = at < size ? data[at++] % 16 : 0;
    for (std::size_t i = 0; i < count && at < size; ++i) input.piece_lengths.push_back(1 + data[at++] % 64);
    if (input.piece_lengths.empty()) input.piece_lengths.push_back(13);
    input.room = at < size ? 1 + data[at++] % 64 : 1;
    input.body.assign(reinterpret_cast<const char*>(data) + at, size - at);
    return input;
}

struct decoded {
    std::string output;
    std::string trailing;
    decode_status end = DECODE_NEED_INPUT;
};

// One piece, again while the decoder has output waiting; checks every
// call's account of what it took and gave.
void feed(content_decoder& d, const char* piece, int length, std::vector<char>& out, decoded& result) {
    int at = 0;
    for (;;) {
        const decode_result r = decode_piece(d, piece + at, length - at, out.data(), static_cast<int>(out.size()));
        check(r.consumed >= 0 && r.consumed <= length - at);
        check(r.produced >= 0 && r.produced <= static_cast<int>(out.size()));
        result.output.append(out.data(), static_cast<std::size_t>(r.produced));
        at += r.consumed;
        check(r.trailing == (r.status == DECODE_FINISHED ? length - at : 0));
        result.trailing.append(piece + at, static_cast<std::size_t>(r.trailing));
        check(d.total_out <= d.limits.max_output);
        if (r.status == DECODE_NEED_INPUT) check(at == length);
        if (r.status != DECODE_OUTPUT_FULL) return;
        check(r.consumed > 0 || r.produced > 0);
    }
}

decoded decode(const fuzz_input& input, const std::vector<int>& piece_lengths, int room) {
    decoded result;
    content_decoder* d = open_decoder(input.coding, input.limits);
    check(d != nullptr);
    std::vector<char> out(static_cast<std::size_t>(room));
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.body.size(); ++i) {
        const int length = std::min(piece_lengths[i % piece_lengths.size()], static_cast<int>(input.body.size() - at));
        feed(*d, input.body.data() + at, length, out, result);
        at += static_cast<std::size_t>(length);
    }
    result.end = decode_end(*d);
    close_decoder(d);
    return result;
}

bool is_prefix(const std::string& shorter, const std::string& longer) {
    return shorter.size() <= longer.size() && longer.compare(0, shorter.size(), shorter) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const fuzz_input input = read_input(data, size);
    const decoded pieces = decode(input, input.piece_lengths, input.room);
    const int whole_length = std::max<int>(1, static_cast<int>(input.body.size()));
    const decoded whole = decode(input, {whole_length}, 1 << 16);
    // The caps fall where the input happens to be cut, and a failing
    // stream may stop at a different byte; otherwise the split is unseen.
    if (pieces.end == DECODE_LIMIT || whole.end == DECODE_LIMIT) {
        check(is_prefix(pieces.output, whole.output) || is_prefix(whole.output, pieces.output));
    } else if (pieces.end == DECODE_CORRUPT || whole.end == DECODE_CORRUPT) {
        check(pieces.end == whole.end);
        check(is_prefix(pieces.output, whole.output) || is_prefix(whole.output, pieces.output));
    } else {
        check(pieces.end == DECODE_FINISHED && whole.end == DECODE_FINISHED);
        check(pieces.output == whole.output && pieces.trailing == whole.trailing);
    }
    return 0;
}
