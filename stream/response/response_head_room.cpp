#include "stream/response/response_head_room.h"

#include <cstring>
#include <memory>
#include <new>

#include "log/log.h"
#include "platform/thread.h"
#include "stream/stream_blocks.h"

namespace {

// The most a small buffer takes while a head is pending.
constexpr int SMALL_HEAD_FILL = STREAM_DATA_SIZE - HEADER_RESERVE;

// A head up to the limit, the META window behind it and the reserve for
// the head's rewrites.
int head_room_size(const cycle_context& c) { return c.head_limit + META_SEARCH_LIMIT + HEADER_RESERVE; }

// Moves the buffered bytes into a buffer of at least size bytes (and a
// search terminator); false, with nothing changed, when memory is short.
bool grow_data(stream_buffer& b, int size) {
    if (b.data != b.small.get() && b.large_size >= size) return true;
    const int new_size = size > LARGE_BLOCK_SIZE ? size : LARGE_BLOCK_SIZE;
    std::unique_ptr<char[]> bigger(new_large_block(b, new_size));
    if (!bigger) return false;
    std::memcpy(bigger.get(), b.data, static_cast<std::size_t>(b.data_length + b.escape.held_count));
    drop_large_block(b);
    b.large = std::move(bigger);
    b.large_size = new_size;
    b.data = b.large.get();
    b.send_ptr = b.data;
    b.escape.block_start = b.data;
    return true;
}

}  // namespace

int head_fill_limit(stream_buffer& b, const cycle_context& c) {
    if (b.direction != RESPONSE_DIRECTION || b.data_length + b.escape.held_count < SMALL_HEAD_FILL) {
        return SMALL_HEAD_FILL;
    }
    if (!grow_data(b, head_room_size(c))) return SMALL_HEAD_FILL;
    return head_room_size(c) - HEADER_RESERVE;
}

bool starts_as_status_line(const stream_buffer& b) {
    int at = 0;
    while (at < b.data_length && (b.data[at] == '\r' || b.data[at] == '\n')) ++at;
    constexpr char prefix[] = "HTTP/";
    constexpr int prefix_length = static_cast<int>(sizeof prefix - 1);
    const int seen = b.data_length - at < prefix_length ? b.data_length - at : prefix_length;
    return std::memcmp(b.data + at, prefix, static_cast<std::size_t>(seen)) == 0;
}

int meta_window_end(const stream_buffer& b) {
    if (b.header_end <= SMALL_HEAD_FILL) return META_SEARCH_LIMIT;
    return b.header_end + META_SEARCH_LIMIT;
}

void report_long_response_head(int head_limit) {
    log_message("Thread %d : Response head over %d bytes . Answered 502 Bad Gateway and closed .",
                current_thread_id(), head_limit);
}
