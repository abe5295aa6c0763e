/*
 * Takes header text apart into lines, names, values, list items and numbers. The functions keep no
 * state, and the views they return point into the caller's text and last only as long as it does.
 * Names are compared by ASCII letters alone, so the locale has no influence.
 */
#include "stream/framing/http_fields.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

bool parse_digits(std::string_view text, std::int64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const int digit = c - '0';
        // Tested before multiplying, so the product cannot overflow. Once value is at the limit it
        // stays there, whatever digits follow; they are still checked to be digits.
        value = value > (CONTENT_LENGTH_LIMIT - digit) / 10 ? CONTENT_LENGTH_LIMIT : value * 10 + digit;
    }
    return true;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool split_field(std::string_view line, header_field& field) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // The name is not trimmed: "Host : a" gives "Host " with its blank, which same_name does not
    // match with "Host".
    field.name = line.substr(0, colon);
    field.value = trim(line.substr(colon + 1));
    return true;
}

// A blank line is returned as an empty line with true; false means only that the text is used up.
bool next_line(std::string_view text, std::size_t* offset, std::string_view* line) {
    if (*offset >= text.size()) return false;
    const std::size_t end = text.find('\n', *offset);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view found = text.substr(*offset, stop - *offset);
    if (!found.empty() && found.back() == '\r') found.remove_suffix(1);
    *line = found;
    *offset = end == std::string_view::npos ? text.size() : end + 1;
    return true;
}

bool parse_content_length(std::string_view value, std::int64_t& length) {
    bool first = true;
    while (true) {
        const std::size_t comma = value.find(',');
        std::int64_t item = 0;
        // "5, 5" gives 5, while "5, 6" fails as differing and "5," fails on the empty item after
        // the comma. On false, length may already hold an earlier item, so callers must not use
        // it.
        if (!parse_digits(trim(value.substr(0, comma)), item)) return false;
        if (!first && item != length) return false;
        length = item;
        first = false;
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

bool last_coding_is_chunked(std::string_view value) {
    // Only the last coding counts, since it is the one that frames the body: "gzip, chunked" is
    // true, "chunked, gzip" false.
    const std::size_t comma = value.rfind(',');
    std::string_view last = trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
    const std::size_t parameters = last.find(';');
    return same_name(trim(last.substr(0, parameters)), "chunked");
}

int status_code(std::string_view status_line) {
    // 12 is the length of "HTTP/1.1 200", the shortest line with a code; the three bytes after the
    // first blank must be digits.
    if (status_line.size() < 12 || !same_name(status_line.substr(0, 5), "HTTP/")) return -1;
    const std::size_t blank = status_line.find(' ');
    if (blank == std::string_view::npos || blank + 4 > status_line.size()) return -1;
    int code = 0;
    for (std::size_t i = blank + 1; i < blank + 4; ++i) {
        const char c = status_line[i];
        if (c < '0' || c > '9') return -1;
        code = code * 10 + (c - '0');
    }
    return code;
}

std::string_view media_type(std::string_view value) { return trim(value.substr(0, value.find(';'))); }

std::string_view type_parameter(std::string_view value, std::string_view name) {
    std::size_t at = value.find(';');
    while (at != std::string_view::npos) {
        // The first round drops the media type, each later one the parameter just looked at. In
        // "text/html; charset="koi8-r"" the name charset yields koi8-r; a parameter without "=" is
        // passed over.
        value.remove_prefix(at + 1);
        const std::size_t next = value.find(';');
        const std::string_view parameter = trim(value.substr(0, next));
        const std::size_t equals = parameter.find('=');
        if (equals != std::string_view::npos && same_name(trim(parameter.substr(0, equals)), name)) {
            std::string_view result = trim(parameter.substr(equals + 1));
            if (result.size() >= 2 && result.front() == '"' && result.back() == '"') {
                result = result.substr(1, result.size() - 2);
            }
            return result;
        }
        at = next;
    }
    return {};
}
