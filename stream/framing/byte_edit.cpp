/*
 * Both edits move the tail of the buffer and end it with a zero, once a shared bounds check has
 * passed. The buffer therefore needs one byte of room beyond its length.
 */
#include "stream/framing/byte_edit.h"

#include <cstring>

namespace {

bool stretch_is_inside(int length, int offset, int count) {
    // Compares count with length - offset, as offset + count could overflow int.
    return length >= 0 && offset >= 0 && count >= 0 && offset <= length && count <= length - offset;
}

}  // namespace

int cut_bytes(char* buffer, int length, int offset, int count) {
    if (!stretch_is_inside(length, offset, count)) return -1;
    if (count == 0) return length;
    std::memmove(buffer + offset, buffer + offset + count, static_cast<std::size_t>(length - offset - count));
    buffer[length - count] = '\0';
    return length - count;
}

int replace_bytes(char* buffer, int length, int offset, int count, std::string_view text, int capacity) {
    if (!stretch_is_inside(length, offset, count)) return -1;
    const auto text_length = static_cast<long long>(text.size());
    if (static_cast<long long>(length) + text_length - count > capacity) return -1;
    const int t = static_cast<int>(text_length);
    if (t > count) {
        // When the text is longer, the tail moves first, or the text would overwrite it. Length
        // 10, offset 4, count 2 and 5 bytes of text: 4 bytes move from 6 to 9, and the zero lands
        // at 13.
        std::memmove(buffer + offset + t, buffer + offset + count, static_cast<std::size_t>(length - offset - count));
        std::memcpy(buffer + offset, text.data(), text.size());
        buffer[length + t - count] = '\0';
        return length + t - count;
    }
    if (t > 0) std::memcpy(buffer + offset, text.data(), text.size());
    return cut_bytes(buffer, length, offset + t, count - t);
}
