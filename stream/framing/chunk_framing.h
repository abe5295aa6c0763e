// The chunked transfer coding, followed byte by byte across receives of any
// split: size lines, chunk data, the data's line end, the last chunk and
// its trailer section. The walker only reads; it tells its caller which
// stretches are chunk data.
#pragma once

#include <cstdint>

enum chunk_step : std::int32_t {
    CHUNK_SIZE = 0,       // in the hex digits of a size line
    CHUNK_EXTENSION,      // after the digits, up to the size line's LF
    CHUNK_DATA,           // in chunk data, `left` bytes to come
    CHUNK_DATA_END,       // the CR or LF after chunk data
    CHUNK_DATA_LF,        // the LF after that CR
    CHUNK_TRAILER_START,  // at the start of a trailer line (or the final blank line)
    CHUNK_TRAILER_LINE,   // in a trailer line, up to its LF
    CHUNK_TRAILER_LF,     // the LF of the final blank line
    CHUNK_DONE,           // the message has ended
    CHUNK_INVALID,        // the framing broke; nothing more is walked
};

// A size line or trailer line longer than this is taken for broken framing.
constexpr int CHUNK_LINE_LIMIT = 4096;
// Significant hex digits of a chunk size; more would overflow the count.
constexpr int CHUNK_SIZE_DIGITS = 15;

struct chunk_state {
    std::int32_t step = CHUNK_SIZE;
    std::int32_t digits = 0;       // significant digits of the size read so far
    std::int32_t line_length = 0;  // bytes of the current size or trailer line
    std::int64_t left = 0;         // chunk size while reading it, then data bytes still to come
    std::int64_t size = 0;         // size of the current chunk
    std::int64_t position = 0;     // bytes walked since the message body began
    // Where the digits of the last size line lie, as positions.
    std::int64_t digits_start = -1;
    std::int64_t digits_end = -1;
};

// One stretch of walked bytes: chunk data or framing.
struct chunk_stretch {
    int length = 0;
    bool data = false;
};

// Walks the next stretch of the length bytes at p: all chunk data up to
// the end of the chunk or of the bytes, or all framing up to the next chunk
// data. A stretch ends early where the message ends (step CHUNK_DONE) or the
// framing breaks (CHUNK_INVALID; the offending byte is not walked).
chunk_stretch walk_chunk_stretch(chunk_state& c, const char* p, int length);
// Whether the walker has stopped for good.
inline bool chunk_walk_over(const chunk_state& c) { return c.step == CHUNK_DONE || c.step == CHUNK_INVALID; }
