#include "stream/response/response_framing.h"

#include "log/log.h"
#include "platform/thread.h"
#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"
#include "stream/framing/message_exchange.h"

namespace {

bool has_no_body(int status, std::uint8_t request_flags) {
    return (request_flags & METHOD_HEAD) != 0 || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Transfer-Encoding before Content-Length; a list of equal lengths is one.
response_frame frame_by_fields(std::string_view header) {
    response_frame frame;
    bool coded = false;
    bool chunked = false;
    bool counted = false;
    field_reader fields = head_fields(header);
    field_line field;
    while (next_field(fields, field)) {
        if (field_named(field, "Transfer-Encoding")) {
            coded = true;
            chunked = last_coding_is_chunked(field.value);
            frame.coded = frame.coded || !same_name(field.value, "chunked");
        } else if (field_named(field, "Content-Length")) {
            std::int64_t length = 0;
            if (!parse_content_length(field.value, length) || (counted && length != frame.body_length)) {
                frame.invalid = true;
            }
            frame.body_length = length;
            counted = true;
        }
    }
    if (coded) {
        frame.invalid = false;
        frame.body_length = 0;
        frame.framing = chunked ? FRAME_CHUNKED : FRAME_TO_CLOSE;
    } else if (counted) {
        frame.framing = FRAME_COUNTED;
    }
    return frame;
}

}  // namespace

response_frame frame_response(std::string_view header, std::uint8_t request_flags) {
    std::size_t offset = 0;
    std::string_view status_line;
    next_line(header, &offset, &status_line);
    const int status = status_code(status_line);
    response_frame frame;
    if (status == 101 || ((request_flags & METHOD_CONNECT) != 0 && status >= 200 && status < 300)) {
        frame.framing = FRAME_TUNNEL;
    } else if (has_no_body(status, request_flags)) {
        frame.framing = FRAME_COUNTED;
        frame.interim = status >= 100 && status < 200;
    } else {
        frame = frame_by_fields(header);
    }
    return frame;
}

bool body_follows(const stream_buffer& b) {
    switch (b.framing) {
    case FRAME_COUNTED:
        return b.content_length > 0;
    case FRAME_CHUNKED:
    case FRAME_TO_CLOSE:
        return true;
    default:
        return false;
    }
}

void report_invalid_framing(const stream_buffer& b) {
    log_message("Thread %d : Invalid message length (direction %d) . Rest of connection passed unchanged .",
                current_thread_id(), b.direction);
}
