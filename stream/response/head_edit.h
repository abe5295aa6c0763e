// Rewriting a stretch of a response head that the buffer holds whole: the
// head's end moves with the bytes, so the body still starts after it.
#pragma once

#include <optional>
#include <string_view>

struct stream_buffer;

// Puts text in place of count bytes at offset at of b's data. Returns the
// change in length, or nothing (b unchanged) when the stretch does not lie
// within the data or the result would not fit the buffer.
std::optional<int> replace_in_head(stream_buffer& b, int at, int count, std::string_view text);
