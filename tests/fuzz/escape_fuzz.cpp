// Escape translation fed chunk by chunk, checked against one call over the
// whole stream. Input: a selector byte (direction and server code page), a
// count k, k chunk lengths used in turn, then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "codepage/escape.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Code page data that moves every byte, so a translated escape shows.
const translation_tables& fuzz_tables() {
    static const translation_tables tables = [] {
        std::array<codepage_file, CODEPAGE_FILE_COUNT> data{};
        for (int page = 0; page < CODEPAGE_FILE_COUNT; ++page)
            for (int k = 0; k < CODEPAGE_FILE_SIZE; ++k)
                data[page][k] = static_cast<std::uint8_t>(32 + (k * 37 + page * 11) % CODEPAGE_FILE_SIZE);
        return make_tables(CODEPAGE_KOI8, data);
    }();
    return tables;
}

struct fuzz_input {
    int direction;
    int codepage;
    std::vector<int> chunk_lengths;
    std::string stream;
};

fuzz_input read_input(const std::uint8_t* data, std::size_t size) {
    fuzz_input input{1 + (data[0] & 1), (data[0] >> 1) % CODEPAGE_COUNT, {}, {}};
    std::size_t at = 1;
    const std::size_t count = at < size ? data[at++] % 16 : 0;
    for (std::size_t i = 0; i < count && at < size; ++i) input.chunk_lengths.push_back(1 + data[at++] % 32);
    if (input.chunk_lengths.empty()) input.chunk_lengths.push_back(7);
    input.stream.assign(reinterpret_cast<const char*>(data) + at, size - at);
    return input;
}

// Runs one block through translate_escapes with room for held bytes in
// front of it, and appends what it hands on.
void translate_piece(escape_state& e, const char* piece, int length, bool may_hold, const fuzz_input& input,
                     std::string& out) {
    std::vector<char> buffer(static_cast<std::size_t>(ESCAPE_MAX_HELD + length) + 1, '\0');
    std::memcpy(buffer.data() + ESCAPE_MAX_HELD, piece, static_cast<std::size_t>(length));
    e.block_start = buffer.data() + ESCAPE_MAX_HELD;
    e.block_length = length;
    translate_escapes(e, may_hold, input.direction, input.codepage, fuzz_tables());
    check(e.block_start >= buffer.data() && e.block_length >= 0);
    check(e.block_start + e.block_length <= buffer.data() + ESCAPE_MAX_HELD + length);
    check(e.held_count >= 0 && e.held_count <= ESCAPE_MAX_HELD);
    out.append(e.block_start, static_cast<std::size_t>(e.block_length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const fuzz_input input = read_input(data, size);
    const int total = static_cast<int>(input.stream.size());

    escape_state whole_state;
    std::string whole;
    translate_piece(whole_state, input.stream.data(), total, false, input, whole);
    check(whole_state.held_count == 0);

    escape_state e;
    std::string chunked;
    std::size_t next = 0;
    for (int at = 0; at < total;) {
        const int length = std::min(input.chunk_lengths[next++ % input.chunk_lengths.size()], total - at);
        translate_piece(e, input.stream.data() + at, length, true, input, chunked);
        at += length;
    }
    char held[ESCAPE_MAX_HELD];
    chunked.append(held, static_cast<std::size_t>(take_held_bytes(e, held)));
    check(chunked == whole);
    return 0;
}
