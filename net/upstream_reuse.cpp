#include "net/upstream_reuse.h"

#include "net/status_answer.h"
#include "stream/response/body_conversion_stage.h"
#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"

namespace {

// Whether a Connection value (a comma list) names the option.
bool names_option(std::string_view value, std::string_view option) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (same_name(item, option)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

bool framing_ends_in_known_way(const stream_buffer& b) {
    return b.framing == FRAME_COUNTED || b.framing == FRAME_CHUNKED;
}

}  // namespace

bool head_keeps_connection(std::string_view head) {
    std::size_t offset = 0;
    std::string_view line;
    if (!next_line(head, &offset, &line)) return false;
    const bool http11 = line.substr(0, 9) == "HTTP/1.1 ";
    if (!http11 && line.substr(0, 9) != "HTTP/1.0 ") return false;
    bool close = false;
    bool keep_alive = false;
    field_reader fields = head_fields(head);
    field_line f;
    while (next_field(fields, f)) {
        if (!field_named(f, "Connection")) continue;
        close = close || names_option(f.value, "close");
        keep_alive = keep_alive || names_option(f.value, "keep-alive");
    }
    return !close && (http11 || keep_alive);
}

void note_response_head(single_relay_state& s, std::uint32_t answered_before) {
    if (s.exchange.answered.load(std::memory_order_relaxed) == answered_before) return;
    const stream_buffer& b = *s.response;
    // An HTTP/1.0 request is answered on a connection that closes after it.
    if ((b.answered_request & VERSION_HTTP10) != 0 || b.header_end <= 0 || b.header_end > b.data_length) {
        s.flags.upstream_closes = true;
        return;
    }
    const std::string_view head = head_text(b);
    if (!head_keeps_connection(head)) s.flags.upstream_closes = true;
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
    if (!responses_are_complete(response) || conversion_closes_connection(response)) return false;
    if (s.request->send_count != 0) return false;
    return !s.upstream_tls || tls_pending(*s.upstream_tls) == 0;
}
