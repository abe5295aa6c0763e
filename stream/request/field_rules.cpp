#include "stream/request/field_rules.h"

#include <cstring>

#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"

field_fault byte_fault(char byte, bool after_cr) {
    if (after_cr && byte != '\n') return FIELD_BARE_CR;
    const auto u = static_cast<unsigned char>(byte);
    if (u == '\t' || u == '\r' || u == '\n') return FIELD_FINE;
    if (u < 0x20 || u == 0x7F) return FIELD_CONTROL_BYTE;
    return FIELD_FINE;
}

field_fault field_line_fault(std::string_view line) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return FIELD_OBS_FOLD;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return FIELD_FINE;
    const char before = line[colon - 1];
    if (before == ' ' || before == '\t') return FIELD_BLANK_NAME;
    return FIELD_FINE;
}

const char* field_fault_text(field_fault fault) {
    switch (fault) {
    case FIELD_CONTROL_BYTE:
        return "control byte in a field";
    case FIELD_BARE_CR:
        return "CR without LF";
    case FIELD_OBS_FOLD:
        return "folded field line";
    case FIELD_BLANK_NAME:
        return "blank before a field's colon";
    case FIELD_BAD_LENGTH:
        return "invalid or differing Content-Length";
    case FIELD_LENGTH_AND_CODING:
        return "Content-Length with Transfer-Encoding";
    case FIELD_CODING_NOT_CHUNKED:
        return "Transfer-Encoding not ending in chunked";
    case FIELD_HEAD_TOO_LARGE:
        return "head over HeadLimit";
    default:
        return "none";
    }
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void join_folded_lines(char* data, int head_length, head_repair& repair) {
    for (int i = 1; i + 2 < head_length; ++i) {
        if (data[i] != '\n' || !is_blank(data[i + 1])) continue;
        data[i] = ' ';
        if (data[i - 1] == '\r') data[i - 1] = ' ';
        repair.folded = true;
    }
}

// The field name of a line, without blanks before the colon; empty when
// the line has no colon.
std::string_view field_name(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    return name;
}

bool head_names(std::string_view head, std::string_view wanted) {
    field_reader fields = head_fields(head);
    field_line f;
    while (next_field(fields, f)) {
        if (same_name(field_name(f.text), wanted)) return true;
    }
    return false;
}

// The Content-Length lines seen so far, and whether a Transfer-Encoding
// makes them void.
struct length_lines {
    bool coded = false;
    bool seen = false;
    std::int64_t length = 0;
};

// Checks a Content-Length line against those before it.
void check_length(std::string_view line, length_lines& l, head_repair& repair) {
    header_field field;
    std::int64_t value = 0;
    if (!split_field(line, field) || !parse_content_length(field.value, value) || (l.seen && value != l.length)) {
        repair.unframeable = true;
    }
    l.seen = true;
    l.length = value;
}

// Moves the field line f back to w, without the blanks before its colon;
// a Content-Length beside a Transfer-Encoding goes. Returns where the
// next line goes.
int keep_field_line(char* data, int w, const field_line& f, length_lines& l, head_repair& repair) {
    const std::string_view name = field_name(f.text);
    if (same_name(name, "Content-Length") && l.coded) {
        repair.length_removed = true;
        return w;
    }
    if (same_name(name, "Content-Length")) check_length(f.text, l, repair);
    const int r = static_cast<int>(f.start);
    const int end = static_cast<int>(f.end);
    const int name_end = r + static_cast<int>(name.size());
    const int colon = name.empty() ? name_end : static_cast<int>(f.text.find(':')) + r;
    if (colon > name_end) repair.blank_removed = true;
    // The name, then the line from its colon on: blanks between go.
    std::memmove(data + w, data + r, static_cast<std::size_t>(name_end - r));
    w += name_end - r;
    std::memmove(data + w, data + colon, static_cast<std::size_t>(end - colon));
    return w + end - colon;
}

}  // namespace

int repair_response_head(char* data, int head_length, int total, head_repair& repair) {
    if (head_length < 5 || std::string_view(data, 5) != "HTTP/") return head_length;
    join_folded_lines(data, head_length, repair);
    const std::string_view head(data, static_cast<std::size_t>(head_length));
    length_lines l;
    l.coded = head_names(head, "Transfer-Encoding");
    // Lines move only backwards, so the reader ahead of them reads the
    // head as it came.
    field_reader fields = head_fields(head);
    int w = static_cast<int>(fields.offset);
    std::size_t r = fields.offset;
    field_line f;
    while (next_field(fields, f)) {
        w = keep_field_line(data, w, f, l, repair);
        r = fields.offset;
    }
    // The blank line and the bytes after the head follow the last field.
    std::memmove(data + w, data + r, static_cast<std::size_t>(total) - r);
    return w + head_length - static_cast<int>(r);
}
