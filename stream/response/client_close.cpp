/*
 * Makes a final head say that the client's connection ends although the upstream one may go on. It
 * first notes in head_persists what the host's own lines promise, then cuts those lines and adds
 * one close line.
 */
#include "stream/response/client_close.h"

#include "stream/framing/connection_options.h"
#include "stream/framing/field_lines.h"
#include "stream/framing/message_exchange.h"
#include "stream/response/head_edit.h"
#include "stream/stream_buffer.h"

namespace {

constexpr std::string_view CLOSE_LINE = "Connection: close\r\n";

// 1xx heads come before the final one; a 101 makes a tunnel.
bool is_final_status(std::string_view head) {
    // In "HTTP/1.1 200" index 9 holds the first status digit, here 2.
    return head.size() > 9 && head.substr(0, 5) == "HTTP/" && head[9] != '1';
}

bool says_close(std::string_view head) {
    field_reader fields = head_fields(head);
    field_line f;
    while (next_field(fields, f)) {
        if (field_named(f, "Connection") && names_connection_option(f.value, "close")) return true;
    }
    return false;
}

void cut_persistence_lines(stream_buffer& b) {
    edit_each_field([&b] { return head_text(b); }, [&b](const field_line& f) {
        if (!field_named(f, "Connection") && !field_named(f, "Keep-Alive")) return f.end;
        const int at = static_cast<int>(f.start);
        // After a cut the next line begins at f.start; a failed cut must step on to f.end, or the
        // same line would be met again.
        return replace_in_head(b, at, static_cast<int>(f.end) - at, std::string_view()) ? f.start : f.end;
    });
}

// Where the blank line that ends the head begins.
int blank_line_start(const stream_buffer& b) {
    const int end = b.header_end;
    return end >= 2 && b.data[end - 2] == '\r' ? end - 2 : end - 1;
}

}  // namespace

void announce_client_close(stream_buffer& b) {
    if (!b.keeps_upstream || b.header_end <= 0 || b.header_end > b.data_length) return;
    const std::string_view head = head_text(b);
    if (!is_final_status(head)) return;
    b.head_persists = head_keeps_connection(head, (b.answered_request & VERSION_HTTP10) != 0);
    if ((b.answered_request & CLIENT_CLOSES) == 0 || says_close(head)) return;
    cut_persistence_lines(b);
    // The position is taken after the cuts, because they moved header_end.
    replace_in_head(b, blank_line_start(b), 0, CLOSE_LINE);
}
