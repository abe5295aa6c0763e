/*
 * Steps through the lines of a head with a reader that is just a view and an offset; the lines
 * found are views into the same text and last only as long as it does. head_fields or fields_from
 * places the reader, next_field moves it on, and the lookups by name loop over that.
 */
#include "stream/framing/field_lines.h"

#include "stream/framing/http_fields.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Name and value of a line; a folded line (one that begins with a blank)
// and a line without a name have neither.
void split_line(field_line& f) {
    // The caller reuses one field_line for many lines, so without this a folded line would keep
    // the name of the line before.
    f.name = {};
    f.value = {};
    if (f.text.empty() || is_blank(f.text.front())) return;
    header_field field;
    if (!split_field(f.text, field)) return;
    f.name = field.name;
    f.value = field.value;
}

}  // namespace

field_reader head_fields(std::string_view head) {
    const std::size_t lf = head.find('\n');
    return field_reader{head, lf == std::string_view::npos ? head.size() : lf + 1};
}

field_reader fields_from(std::string_view text, std::size_t offset, bool line_start) {
    if (line_start || offset >= text.size()) return field_reader{text, offset};
    const std::size_t lf = text.find('\n', offset);
    return field_reader{text, lf == std::string_view::npos ? text.size() : lf + 1};
}

bool next_field(field_reader& r, field_line& f) {
    if (r.offset >= r.text.size()) return false;
    const std::size_t lf = r.text.find('\n', r.offset);
    f.ended = lf != std::string_view::npos;
    f.start = r.offset;
    f.end = f.ended ? lf + 1 : r.text.size();
    f.text = r.text.substr(f.start, (f.ended ? lf : r.text.size()) - f.start);
    if (!f.text.empty() && f.text.back() == '\r') f.text.remove_suffix(1);
    // Moved on before the blank-line test, so after a blank line the offset is that of the byte
    // behind it.
    r.offset = f.end;
    if (f.text.empty()) return false;
    split_line(f);
    return true;
}

bool field_named(const field_line& f, std::string_view name) { return !f.name.empty() && same_name(f.name, name); }

bool find_field(std::string_view head, std::string_view name, field_line& f) {
    field_reader r = head_fields(head);
    while (next_field(r, f)) {
        if (field_named(f, name)) return true;
    }
    return false;
}

// A field with an empty value looks the same here as a missing one; find_field tells them apart.
std::string_view first_field_value(std::string_view head, std::string_view name) {
    field_line f;
    return find_field(head, name, f) ? f.value : std::string_view();
}
