/*
 * Reads and rewrites the comma lists of Connection fields, and decides from a response head
 * whether its connection persists. The list functions share next_option, which takes one trimmed
 * item at a time off a view, so the value itself stays as it is. Only connection_without_close
 * writes, into its caller's buffer.
 */
#include "stream/framing/connection_options.h"

#include <cstring>

#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"

namespace {

std::string_view trimmed(std::string_view item) {
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    return item;
}

// Takes the next option off the list; false once the list is used up.
bool next_option(std::string_view& list, std::string_view& option) {
    if (list.empty()) return false;
    const std::size_t comma = list.find(',');
    // Without a comma substr takes the whole rest. Two commas in a row give an empty option, which
    // callers have to expect.
    option = trimmed(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    return true;
}

// Appends the option to the list in out; false when it does not fit.
bool append_option(char* out, int capacity, int& length, std::string_view option) {
    const int separator = length > 0 ? 2 : 0;
    // Separator and option are measured together before either is written, so a refused option
    // leaves out and length alone.
    if (length + separator + static_cast<int>(option.size()) > capacity) return false;
    if (separator > 0) {
        std::memcpy(out + length, ", ", 2);
        length += 2;
    }
    std::memcpy(out + length, option.data(), option.size());
    length += static_cast<int>(option.size());
    return true;
}

}  // namespace

bool names_connection_option(std::string_view value, std::string_view option) {
    std::string_view item;
    while (next_option(value, item)) {
        if (same_name(item, option)) return true;
    }
    return false;
}

// "TE, close" with add_keep_alive becomes "TE, keep-alive" and returns 14. No terminator is
// written, and after -1 out may hold the options that did fit.
int connection_without_close(std::string_view value, bool add_keep_alive, char* out, int capacity) {
    int length = 0;
    bool keeps = false;
    std::string_view item;
    while (next_option(value, item)) {
        if (item.empty() || same_name(item, "close")) continue;
        keeps = keeps || same_name(item, "keep-alive");
        if (!append_option(out, capacity, length, item)) return -1;
    }
    if (add_keep_alive && !keeps && !append_option(out, capacity, length, "keep-alive")) return -1;
    return length;
}

bool head_keeps_connection(std::string_view head, bool answers_http10) {
    std::size_t offset = 0;
    std::string_view line;
    if (!next_line(head, &offset, &line)) return false;
    const bool http11 = line.substr(0, 9) == "HTTP/1.1 ";
    if (!http11 && line.substr(0, 9) != "HTTP/1.0 ") return false;
    bool close = false;
    bool keep_alive = false;
    field_reader fields = head_fields(head);
    field_line f;
    // A head may hold several Connection fields, so the options of all of them are gathered before
    // deciding; one "close" outweighs any "keep-alive".
    while (next_field(fields, f)) {
        if (!field_named(f, "Connection")) continue;
        close = close || names_connection_option(f.value, "close");
        keep_alive = keep_alive || names_connection_option(f.value, "keep-alive");
    }
    return !close && (keep_alive || (http11 && !answers_http10));
}
