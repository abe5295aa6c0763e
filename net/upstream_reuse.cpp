#include "net/upstream_reuse.h"

#include "net/status_answer.h"
#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"

namespace {

bool framing_ends_in_known_way(const stream_buffer& b) {
    return b.framing == FRAME_COUNTED || b.framing == FRAME_CHUNKED;
}

}  // namespace

void note_response_head(single_relay_state& s, std::uint32_t answered_before) {
    if (s.exchange.answered.load(std::memory_order_relaxed) == answered_before) return;
    const stream_buffer& b = *s.response;
    // The client is done once this response has gone out; the upstream
    // connection was asked to stay.
    if (s.upstream_may_persist && (b.answered_request & CLIENT_CLOSES) != 0) s.flags.client_leaves = true;
    // Read from the head as the upstream host sent it, before the relay
    // told such a client that the connection closes.
    if (b.header_end <= 0 || b.header_end > b.data_length || !b.head_persists) s.flags.upstream_closes = true;
}

bool upstream_is_reusable(const single_relay_state& s) {
    const single_relay_flags& f = s.flags;
    if (f.failed || f.upstream_closes || f.client_finished || f.client_pending || f.upstream_pending) return false;
    if (f.upstream_send_wants_read || s.answer != ANSWER_NONE) return false;
    if (s.exchange.tunnel.load(std::memory_order_relaxed) != 0) return false;
    // A connection that served no request was never shown to persist.
    if (s.exchange.answered.load(std::memory_order_relaxed) == 0) return false;
    const stream_buffer& response = *s.response;
    if (response.peer_open == 0 || !framing_ends_in_known_way(response)) return false;
    // A converted body that ends at the close ends only the client's
    // connection: the host's counted or chunked answer is complete.
    if (!responses_are_complete(response)) return false;
    // Part of a next request went upstream: the host waits for the rest.
    if (s.request->send_count != 0 || !request_is_complete(s.request->request)) return false;
    return !s.upstream_tls || tls_pending(*s.upstream_tls) == 0;
}
