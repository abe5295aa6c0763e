#include "stream/response/validators.h"

#include <cstddef>

#include "stream/framing/byte_edit.h"
#include "stream/framing/http_fields.h"

namespace {

bool names(std::string_view line, std::string_view name) {
    header_field field;
    return split_field(line, field) && same_name(field.name, name);
}

bool is_strong_tag(std::string_view value) { return !value.empty() && value.front() == '"'; }

// One line's edit: the text in its place (empty with remove set to cut it).
struct line_edit {
    bool remove = false;
    bool replace = false;
    std::string text;
};

line_edit edit_for(std::string_view line, bool drop_length) {
    line_edit edit;
    if (line_offers_ranges(line) || (drop_length && names(line, "Content-Length"))) {
        edit.remove = true;
    } else if (names(line, "ETag")) {
        edit.text = weakened_tag_line(line);
        edit.replace = edit.text != line;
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
    const std::size_t at = static_cast<std::size_t>(field.value.data() - line.data());
    std::string weak(line.substr(0, at));
    weak += "W/";
    weak += line.substr(at);
    return weak;
}

int revise_validators(char* buffer, int length, int head_length, int capacity, bool drop_length) {
    int change = 0;
    std::size_t offset = 0;
    std::string_view line;
    bool first = true;
    while (next_line(std::string_view(buffer, static_cast<std::size_t>(head_length + change)), &offset, &line)) {
        if (line.empty() && !first) break;
        const int start = static_cast<int>(line.data() - buffer);
        const line_edit edit = first ? line_edit{} : edit_for(line, drop_length);
        first = false;
        int edited = -1;
        if (edit.remove) {
            // The line goes with its line end.
            edited = cut_bytes(buffer, length + change, start, static_cast<int>(offset) - start);
            if (edited >= 0) offset = static_cast<std::size_t>(start);
        } else if (edit.replace) {
            edited = replace_bytes(buffer, length + change, start, static_cast<int>(line.size()), edit.text, capacity);
            if (edited >= 0) offset += edit.text.size() - line.size();
        }
        if (edited >= 0) change = edited - length;
    }
    return change;
}
