/*
 * Follows the chunked coding as a state machine whose whole state lies in chunk_state, so a body
 * may be split between receives at any byte. walk_chunk_stretch passes chunk data by count and
 * hands all other bytes one at a time to framing_byte, which moves the step on. The caller calls
 * it again from behind the returned length until its bytes are used up or chunk_walk_over holds.
 */
#include "stream/framing/chunk_framing.h"

#include <algorithm>

namespace {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool line_too_long(chunk_state& c) {
    if (++c.line_length <= CHUNK_LINE_LIMIT) return false;
    c.step = CHUNK_INVALID;
    return true;
}

void end_size_line(chunk_state& c) {
    c.line_length = 0;
    // size keeps the full chunk size while left counts down through the data. A size of 0 is the
    // last chunk, so the trailer section follows.
    c.size = c.left;
    c.step = c.left > 0 ? CHUNK_DATA : CHUNK_TRAILER_START;
}

// A digit, the end of the digits, or a byte no size line may hold.
void size_byte(chunk_state& c, char byte) {
    const int value = hex_digit_value(byte);
    if (value >= 0) {
        if (c.line_length == 0) c.digits_start = c.position;
        c.digits_end = c.position + 1;
        // Leading zeros are not counted: "0001A" has two significant digits and reads as 26. With
        // at most 15 of them left stays below 2^60.
        if (c.digits > 0 || value > 0) ++c.digits;
        if (c.digits > CHUNK_SIZE_DIGITS) {
            c.step = CHUNK_INVALID;
            return;
        }
        c.left = c.left * 16 + value;
        line_too_long(c);
        return;
    }
    const bool had_digits = c.line_length > 0;
    if (!had_digits || (byte != ';' && byte != ' ' && byte != '\t' && byte != '\r' && byte != '\n')) {
        c.step = CHUNK_INVALID;
    } else if (byte == '\n') {
        end_size_line(c);
    } else {
        // A CR comes here too; the LF after it then ends the size line in CHUNK_EXTENSION.
        c.step = CHUNK_EXTENSION;
        line_too_long(c);
    }
}

void framing_byte(chunk_state& c, char byte) {
    switch (c.step) {
    case CHUNK_SIZE:
        size_byte(c, byte);
        break;
    case CHUNK_EXTENSION:
        if (byte == '\n') {
            end_size_line(c);
        } else {
            line_too_long(c);
        }
        break;
    case CHUNK_DATA_END:
        c.step = byte == '\r' ? CHUNK_DATA_LF : byte == '\n' ? CHUNK_SIZE : CHUNK_INVALID;
        break;
    case CHUNK_DATA_LF:
        c.step = byte == '\n' ? CHUNK_SIZE : CHUNK_INVALID;
        break;
    case CHUNK_TRAILER_START:
        c.line_length = 0;
        c.step = byte == '\r' ? CHUNK_TRAILER_LF : byte == '\n' ? CHUNK_DONE : CHUNK_TRAILER_LINE;
        if (c.step == CHUNK_TRAILER_LINE) line_too_long(c);
        break;
    case CHUNK_TRAILER_LINE:
        if (byte == '\n') {
            c.step = CHUNK_TRAILER_START;
        } else {
            line_too_long(c);
        }
        break;
    case CHUNK_TRAILER_LF:
        c.step = byte == '\n' ? CHUNK_DONE : CHUNK_INVALID;
        break;
    default:
        break;
    }
}

}  // namespace

// For "5\r\nhello\r\n0\r\n\r\n" the calls return 3 bytes of framing, 5 of data and 7 of framing,
// the last ending in CHUNK_DONE.
chunk_stretch walk_chunk_stretch(chunk_state& c, const char* p, int length) {
    chunk_stretch stretch;
    if (length <= 0 || chunk_walk_over(c)) return stretch;
    if (c.step == CHUNK_DATA) {
        stretch.data = true;
        stretch.length = static_cast<int>(std::min<std::int64_t>(c.left, length));
        c.left -= stretch.length;
        c.position += stretch.length;
        if (c.left == 0) c.step = CHUNK_DATA_END;
        return stretch;
    }
    while (stretch.length < length && c.step != CHUNK_DATA && !chunk_walk_over(c)) {
        // Cleared only before the first byte of a size line; a line split between two calls has a
        // line_length above 0 and keeps the part of the size already read.
        if (c.step == CHUNK_SIZE && c.line_length == 0) {
            c.left = 0;
            c.digits = 0;
        }
        framing_byte(c, p[stretch.length]);
        if (c.step == CHUNK_INVALID) break;
        ++stretch.length;
        ++c.position;
    }
    return stretch;
}
