// The one reader of a head's field lines: each line as its name, value and
// place in the head, read in place without copying. Lines end at LF, a CR
// before it is dropped, and the blank line ends the fields.
#pragma once

#include <cstddef>
#include <string_view>

struct field_line {
    std::string_view text;   // the line without its line end
    std::string_view name;   // before the colon; empty for a line without one or one that continues the line before
    std::string_view value;  // after the colon, without the blanks around it
    std::size_t start = 0;   // offset of the line's first byte
    std::size_t end = 0;     // offset after its LF, or the text's end
    bool ended = false;      // an LF within the text ends the line
};

// Where the next line is read; the text may hold a whole head or only a
// stretch of one.
struct field_reader {
    std::string_view text;
    std::size_t offset = 0;
};

// A reader of a head's fields: its first (status or request) line passed.
field_reader head_fields(std::string_view head);
// A reader of the lines of text from offset on. A stretch whose offset
// does not begin a line starts at the next line.
field_reader fields_from(std::string_view text, std::size_t offset, bool line_start);
// The next field line; false at the blank line that ends the fields or
// at the end of the text.
bool next_field(field_reader& r, field_line& f);
// Whether the line's field name is name, case ignored.
bool field_named(const field_line& f, std::string_view name);
// Whether it is one of the names.
template <std::size_t N>
bool field_named_any(const field_line& f, const std::string_view (&names)[N]) {
    for (const std::string_view name : names) {
        if (field_named(f, name)) return true;
    }
    return false;
}
// The first line of the head's fields named name; false when none is.
bool find_field(std::string_view head, std::string_view name, field_line& f);
// The value of the first line of the head's fields named name, as a view
// into head; empty when none.
std::string_view first_field_value(std::string_view head, std::string_view name);

// Edits each field line of a head that the edits change as they go:
// head() gives the head as it stands, edit(line) the offset after the
// line as it stands once edited.
template <typename Head, typename Edit>
void edit_each_field(Head head, Edit edit) {
    field_reader fields = head_fields(head());
    field_line f;
    while (next_field(fields, f)) {
        fields.offset = edit(f);
        fields.text = head();
    }
}
