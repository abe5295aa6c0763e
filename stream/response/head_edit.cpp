/*
 * Splices text into the buffered head, moving data_length and header_end; remaining and the
 * Content-Length digit offsets are left to the callers.
 */
#include "stream/response/head_edit.h"

#include "stream/framing/byte_edit.h"
#include "stream/stream_buffer.h"

std::optional<int> replace_in_head(stream_buffer& b, int at, int count, std::string_view text) {
    const int length = replace_bytes(b.data, b.data_length, at, count, text, data_capacity(b));
    if (length < 0) return std::nullopt;
    const int change = length - b.data_length;
    b.data_length = length;
    b.header_end += change;
    return change;
}
