/*
 * Holds back the start of a request head while a page rule still needs fields that may not have
 * arrived. The waiting bytes stay in the stream buffer, with head_wait as their count and
 * head_wait_at as their offset. place_waiting_head later moves them to where the next block
 * begins.
 */
#include "stream/request/head_wait.h"

#include <cstring>

#include "stream/request/client_rules.h"

namespace {

// A head kept back from inside a block must leave room for the rest of it
// once it stands at the front.
constexpr int KEPT_HEAD_MOST = STREAM_DATA_SIZE / 2;

bool waits(const stream_buffer& b, const cycle_context& c, std::string_view at_hand, int room) {
    const request_state& r = b.request;
    // Once any part of a head was processed it cannot wait any more, so only an untouched one
    // qualifies.
    const bool head_starts = r.step == REQUEST_HEAD && r.head_bytes == 0 && r.lines == 0;
    return head_starts && b.peer_open && room > 0 && c.page_rules != nullptr && rules_read_fields(*c.page_rules) &&
           !holds_head_end(at_hand);
}

}  // namespace

bool holds_head_end(std::string_view bytes) {
    return bytes.find("\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

bool head_waits_for_its_end(stream_buffer& b, const cycle_context& c, std::string_view at_hand, int room) {
    const bool kept = waits(b, c, at_hand, room);
    b.head_wait = kept ? static_cast<std::int32_t>(at_hand.size()) : 0;
    // A pointer difference, so at_hand must lie inside b.data.
    b.head_wait_at = static_cast<std::int32_t>(at_hand.data() - b.data);
    return kept;
}

bool keep_rest_for_head_end(stream_buffer& b, const cycle_context& c, block_cursor& k) {
    const std::string_view rest(k.p, static_cast<std::size_t>(k.end - k.p));
    if (!head_waits_for_its_end(b, c, rest, KEPT_HEAD_MOST - static_cast<int>(rest.size()))) return false;
    k.end = k.p;
    return true;
}

void place_waiting_head(stream_buffer& b) {
    if (b.head_wait <= 0) return;
    const std::int32_t front = b.data_length + b.escape.held_count;
    if (b.head_wait_at != front) {
        // Old and new place may overlap, which memmove allows.
        std::memmove(b.data + front, b.data + b.head_wait_at, static_cast<std::size_t>(b.head_wait));
    }
    b.head_wait_at = front;
}
