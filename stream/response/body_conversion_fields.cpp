/*
 * Scans the raw text of a response head for the facts that decide how its body may be converted
 * and framed, keeping no state between calls. The field checks walk the header lines or take a
 * first match, while the version check reads fixed offsets in the status line.
 */
#include "stream/response/body_conversion_fields.h"

#include <string>

#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && same_name(text.substr(text.size() - tail.size()), tail);
}

// Whether any element of a comma list is token, in any letter case.
bool list_has(std::string_view list, std::string_view token) {
    std::size_t start = 0;
    // The bound is inclusive so that an empty list, or one ending in a comma, still yields its
    // last, empty element. For "a, b" start goes 0, 2, 5, and 5 is past the size of 4, which ends
    // the loop.
    while (start <= list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        std::string_view element = list.substr(start, end - start);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
        if (same_name(element, token)) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

content_coding head_content_coding(std::string_view head) {
    // Several lines of one field are one list, joined by commas.
    std::string joined;
    field_reader fields = head_fields(head);
    field_line field;
    while (next_field(fields, field)) {
        if (!field_named(field, "Content-Encoding")) continue;
        if (!joined.empty()) joined += ',';
        joined += field.value;
    }
    // Without such a line joined is still empty and is parsed all the same.
    return decodable_coding(parse_content_encoding(joined));
}

bool forbids_transform(std::string_view head) {
    field_reader fields = head_fields(head);
    field_line field;
    while (next_field(fields, field)) {
        if (field_named(field, "Cache-Control") && list_has(field.value, "no-transform")) {
            return true;
        }
    }
    return false;
}

bool is_markup(std::string_view head) {
    const std::string_view type = media_type(first_field_value(head, "Content-Type"));
    return same_name(type, "text/html") || same_name(type, "application/xhtml+xml") || ends_with(type, "/xml") ||
           ends_with(type, "+xml");
}

bool status_allows_chunks(std::string_view head) {
    // "HTTP/1.0" and older give no chunked coding; anything else from 1.1 on.
    if (head.size() < 8 || head.substr(0, 5) != "HTTP/") return false;
    // For "HTTP/1.0 200 OK" the three characters at offset 5 are "1.0", which gives false; the
    // size check above keeps offsets 5 to 7 in range.
    return head.substr(5, 3) != "1.0" && head.substr(5, 3) != "0.9";
}
