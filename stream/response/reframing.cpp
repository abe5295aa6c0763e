#include "stream/response/reframing.h"

#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "stream/response/body_conversion.h"
#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"
#include "stream/response/validators.h"

namespace {

// A field line the client's framing no longer allows.
bool line_is_dropped(const field_line& field, bool decoded, int framing) {
    if (field_named(field, "Content-Length") || field_named(field, "Transfer-Encoding")) return true;
    // Ranges of the server's bytes are no ranges of the converted body.
    if (line_offers_ranges(field.text)) return true;
    if (decoded && field_named(field, "Content-Encoding")) return true;
    return framing == CLIENT_CLOSE && (field_named(field, "Connection") || field_named(field, "Keep-Alive"));
}

// Appends text and CR LF; false when it does not fit.
bool append_line(std::string_view text, char* out, int room, int* length) {
    if (static_cast<int>(text.size()) + 2 > room - *length) return false;
    std::memcpy(out + *length, text.data(), text.size());
    *length += static_cast<int>(text.size());
    out[(*length)++] = '\r';
    out[(*length)++] = '\n';
    return true;
}

}  // namespace

int reframe_head(std::string_view head, bool decoded, int framing, char* out, int room) {
    int length = 0;
    std::size_t offset = 0;
    std::string_view status_line;
    if (next_line(head, &offset, &status_line) && !append_line(status_line, out, room, &length)) return -1;
    // The blank line that ends the head comes after the added lines.
    field_reader fields = head_fields(head);
    field_line field;
    while (next_field(fields, field)) {
        if (line_is_dropped(field, decoded, framing)) continue;
        if (!append_line(weakened_tag_line(field.text), out, room, &length)) return -1;
    }
    const std::string_view added = framing == CLIENT_CHUNKED ? "Transfer-Encoding: chunked" : "Connection: close";
    if (!append_line(added, out, room, &length) || !append_line("", out, room, &length)) return -1;
    return length;
}

int write_size_line(char* end, int count) {
    std::array<char, SIZE_LINE_ROOM> line{};
    const auto written = std::to_chars(line.data(), line.data() + SIZE_LINE_ROOM - 2, count, 16);
    int length = static_cast<int>(written.ptr - line.data());
    line[length++] = '\r';
    line[length++] = '\n';
    std::memcpy(end - length, line.data(), static_cast<std::size_t>(length));
    return length;
}
