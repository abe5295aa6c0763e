/*
 * Walks a response head field by field and edits it in place, so that it stops promising what a
 * changed body breaks. Each line is first judged without touching the buffer, and the outcome is
 * then applied as a cut or a replacement. As edits move the bytes behind them, the walk's offset
 * and view are corrected before the next field is read.
 */
#include "stream/response/validators.h"

#include <cstddef>

#include "stream/framing/byte_edit.h"
#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"

namespace {

bool is_strong_tag(std::string_view value) { return !value.empty() && value.front() == '"'; }

// One line's edit: the text in its place (empty with remove set to cut it).
struct line_edit {
    bool remove = false;
    bool replace = false;
    std::string text;
};

line_edit edit_for(const field_line& line, bool drop_length) {
    line_edit edit;
    if (line_offers_ranges(line.text) || (drop_length && field_named(line, "Content-Length"))) {
        edit.remove = true;
    } else if (field_named(line, "ETag")) {
        edit.text = weakened_tag_line(line.text);
        // A tag that is already weak comes back equal, so it causes no edit.
        edit.replace = edit.text != line.text;
    }
    return edit;
}

}  // namespace

bool is_partial_content(std::string_view head) {
    std::size_t offset = 0;
    std::string_view line;
    return next_line(head, &offset, &line) && status_code(line) == 206;
}

bool line_offers_ranges(std::string_view line) {
    header_field field;
    if (!split_field(line, field) || !same_name(field.name, "Accept-Ranges")) return false;
    return !same_name(field.value, "none");
}

std::string weakened_tag_line(std::string_view line) {
    header_field field;
    if (!split_field(line, field) || !same_name(field.name, "ETag") || !is_strong_tag(field.value)) {
        return std::string(line);
    }
    // The value is a view into line, so the pointer difference is its offset: 6 in ETag: "a1",
    // which becomes ETag: W/"a1".
    const std::size_t at = static_cast<std::size_t>(field.value.data() - line.data());
    std::string weak(line.substr(0, at));
    weak += "W/";
    weak += line.substr(at);
    return weak;
}

int revise_validators(char* buffer, int length, int head_length, int capacity, bool drop_length) {
    int change = 0;
    field_reader fields = head_fields(std::string_view(buffer, static_cast<std::size_t>(head_length)));
    field_line line;
    while (next_field(fields, line)) {
        const int start = static_cast<int>(line.start);
        const line_edit edit = edit_for(line, drop_length);
        int edited = -1;
        if (edit.remove) {
            // The line goes with its line end.
            edited = cut_bytes(buffer, length + change, start, static_cast<int>(line.end) - start);
            // The following line has moved up to this start; without stepping back it would be
            // skipped.
            if (edited >= 0) fields.offset = line.start;
        } else if (edit.replace) {
            edited = replace_bytes(buffer, length + change, start, static_cast<int>(line.text.size()), edit.text, capacity);
            if (edited >= 0) fields.offset += edit.text.size() - line.text.size();
        }
        // Measured against the original length, so edits add up: from 500, a weakened tag gives
        // 502 (2), then cutting 22 bytes gives 480 (-20).
        if (edited >= 0) change = edited - length;
        fields.text = std::string_view(buffer, static_cast<std::size_t>(head_length + change));
    }
    return change;
}
