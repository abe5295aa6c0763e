/*
 * Cuts a byte stream into HTTP requests, however the blocks fall, with all progress kept in
 * request_state so that a line or head may stop in one call and go on in the next. walk_head
 * gathers bytes into lines and has each finished line read as a request line or as a field. Once
 * it reports a complete head, frame_request_body turns the collected fields into a body step or a
 * rejection. end_request then clears the per-head state, or parks the request until
 * settle_request_answer finds its answer.
 */
#include "stream/request/request_framing.h"

#include <string_view>

#include "stream/framing/connection_options.h"
#include "stream/framing/http_fields.h"
#include "stream/framing/message_exchange.h"

namespace {

std::string_view kept_line(const request_state& r) {
    // line_length counts past HEAD_LINE_KEEP, so it is capped here: a 300-byte line yields a view
    // of its first 256 bytes.
    const int kept = r.line_length < HEAD_LINE_KEEP ? r.line_length : HEAD_LINE_KEEP;
    std::string_view line(r.line, static_cast<std::size_t>(kept));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

void read_request_line(request_state& r, std::string_view line) {
    const std::size_t blank = line.find(' ');
    const std::string_view method = line.substr(0, blank);
    if (method == "HEAD") r.flags |= METHOD_HEAD;
    if (method == "CONNECT") r.flags |= METHOD_CONNECT;
    const std::size_t last = line.rfind(' ');
    if (last != std::string_view::npos && same_name(line.substr(last + 1), "HTTP/1.0")) r.flags |= VERSION_HTTP10;
}

void read_content_type(request_state& r, std::string_view value) {
    const std::string_view type = media_type(value);
    if (same_name(type, "application/x-www-form-urlencoded") || same_name(type, "text/plain")) {
        // start_multipart runs only for a multipart type, and its false for an unusable boundary
        // falls through to CONTENT_RAW.
        r.content = CONTENT_TEXT;
    } else if (same_name(type, "multipart/form-data") && start_multipart(r.multipart, type_parameter(value, "boundary"))) {
        r.content = CONTENT_MULTIPART;
    } else {
        r.content = CONTENT_RAW;
    }
}

// Leaving REQUEST_HEAD is also what ends the loop in walk_head, so no byte after the faulty one is
// read.
void reject(request_state& r, field_fault fault) {
    r.fault = fault;
    r.step = REQUEST_REJECTED;
}

void read_field(request_state& r, std::string_view line) {
    const field_fault fault = field_line_fault(line);
    if (fault != FIELD_FINE) {
        reject(r, fault);
        return;
    }
    header_field field;
    if (!split_field(line, field)) return;
    if (same_name(field.name, "Content-Length")) {
        std::int64_t length = 0;
        // Until the body starts, left holds the length already read, so a repeated Content-Length
        // passes only with the same value: 5 and 5 is accepted, 5 and 6 is rejected.
        if (!parse_content_length(field.value, length) || (r.length_seen && length != r.left)) {
            reject(r, FIELD_BAD_LENGTH);
        }
        r.left = length;
        r.length_seen = true;
    } else if (same_name(field.name, "Transfer-Encoding")) {
        r.coding_seen = true;
        // The last Transfer-Encoding field decides, since several such fields form one list:
        // "chunked" followed by "gzip" leaves this false.
        r.chunked = last_coding_is_chunked(field.value);
    } else if (same_name(field.name, "Content-Type")) {
        read_content_type(r, field.value);
    } else if (same_name(field.name, "Expect")) {
        r.expects_continue = same_name(field.value, "100-continue");
    } else if (same_name(field.name, "Upgrade")) {
        r.flags |= ASKS_UPGRADE;
    } else if (same_name(field.name, "Connection")) {
        r.connection_seen = true;
        r.asks_keep_alive = r.asks_keep_alive || names_connection_option(field.value, "keep-alive");
        if (names_connection_option(field.value, "close")) r.flags |= CLIENT_CLOSES;
    } else if (same_name(field.name, "Host")) {
        const bool fits = field.value.size() <= sizeof r.host;
        // A value that does not fit is dropped whole rather than cut, as a shortened name would be
        // a different host.
        r.host_length = fits ? static_cast<std::int32_t>(field.value.size()) : 0;
        if (fits) field.value.copy(r.host, field.value.size());
    }
}

// A whole head line has been walked; true when it was the blank line that
// ends the head.
bool end_head_line(request_state& r) {
    const std::string_view line = kept_line(r);
    const bool blank = line.empty();
    r.line_length = 0;
    // Decided only at the blank line, because a Connection field may stand anywhere in the head.
    // HTTP/1.0 closes unless keep-alive was named.
    if (blank && r.lines > 0 && (r.flags & VERSION_HTTP10) != 0 && !r.asks_keep_alive) r.flags |= CLIENT_CLOSES;
    if (blank) return r.lines > 0;  // blank lines before a request line are skipped
    if (r.lines == 0) {
        read_request_line(r, line);
    } else {
        read_field(r, line);
    }
    ++r.lines;
    return false;
}

// Leaves chunks and multipart alone: frame_request_body resets the former and start_multipart the
// latter.
void start_head(request_state& r) {
    r.step = REQUEST_HEAD;
    r.line_length = 0;
    r.lines = 0;
    r.flags = 0;
    r.length_seen = false;
    r.coding_seen = false;
    r.chunked = false;
    r.after_cr = false;
    r.fault = FIELD_FINE;
    r.head_bytes = 0;
    r.expects_continue = false;
    r.left = 0;
    r.content = CONTENT_RAW;
    r.host_length = 0;
    r.connection_seen = false;
    r.asks_keep_alive = false;
}

}  // namespace

head_stretch walk_head(request_state& r, const char* p, int length, std::int64_t limit) {
    head_stretch s;
    s.at_line_start = r.line_length == 0;
    if (r.lines > 0) s.fields_start = 0;
    while (s.length < length && !s.complete && r.step == REQUEST_HEAD) {
        const char byte = p[s.length++];
        const field_fault fault = byte_fault(byte, r.after_cr);
        r.after_cr = byte == '\r';
        if (++r.head_bytes > limit) {
            reject(r, FIELD_HEAD_TOO_LARGE);
            break;
        }
        if (fault != FIELD_FINE) {
            reject(r, fault);
            break;
        }
        if (r.line_length < HEAD_LINE_KEEP) r.line[r.line_length] = byte;
        ++r.line_length;
        if (byte != '\n') continue;
        // For "GET / HTTP/1.1\r\n" the count goes from 16 to 15, and kept_line drops the CR to
        // leave 14. A bare "\r\n" ends up empty.
        --r.line_length;  // the LF itself is not part of the line
        const bool was_request_line = r.lines == 0;
        s.complete = end_head_line(r);
        // Blank lines before the request line leave lines at 0, so the offset is set only after
        // the real one.
        if (was_request_line && r.lines == 1) s.fields_start = s.length;
    }
    return s;
}

void frame_request_body(request_state& r) {
    r.chunks = chunk_state{};
    // Any length or coding on a CONNECT is forgotten before the checks below, so it neither starts
    // a body nor causes a rejection.
    if ((r.flags & METHOD_CONNECT) != 0) {
        r.left = 0;
        r.coding_seen = false;
        r.length_seen = false;
    }
    if (r.coding_seen && r.length_seen) {
        // Peers that read one and peers that read the other would split
        // the stream at different places.
        reject(r, FIELD_LENGTH_AND_CODING);
    } else if (r.coding_seen) {
        // A request coding other than chunked leaves its length unknowable.
        if (r.chunked) {
            r.step = REQUEST_BODY;
        } else {
            reject(r, FIELD_CODING_NOT_CHUNKED);
        }
    } else {
        r.step = r.length_seen && r.left > 0 ? REQUEST_BODY : REQUEST_HEAD;
    }
}

void end_request(request_state& r) {
    const bool awaits_answer = (r.flags & (METHOD_CONNECT | ASKS_UPGRADE)) != 0;
    // start_head clears the flags, so they are saved to stay readable during the wait.
    const std::uint8_t flags = r.flags;
    start_head(r);
    if (awaits_answer) {
        r.step = REQUEST_AWAIT_ANSWER;
        r.flags = flags;
    }
}

bool request_is_complete(const request_state& r) {
    // A lone CR already makes line_length 1 and counts as a begun request, while whole blank lines
    // do not.
    return r.step == REQUEST_AWAIT_ANSWER || (r.step == REQUEST_HEAD && r.lines == 0 && r.line_length == 0);
}

void settle_request_answer(request_state& r, const message_exchange* x) {
    if (r.step != REQUEST_AWAIT_ANSWER) return;
    if (x == nullptr) {
        start_head(r);
    } else if (unanswered_requests(*x) == 0) {
        if (x->tunnel.load(std::memory_order_acquire) != 0) {
            r.step = REQUEST_TUNNEL;
        } else {
            start_head(r);
        }
    }
}
