/*
 * Edits a buffered header in place so that links naming the upstream origin name the relay's
 * instead, and drops the pinning field. The outer loop takes one line at a time, and the line
 * editor returns the offset where reading goes on. Each edit changes data_length and header_end
 * together, so both keep matching the moved bytes.
 */
#include "stream/link_rewrite.h"

#include "stream/byte_edit.h"
#include "stream/http_fields.h"

namespace {

constexpr std::string_view LINK_FIELDS[] = {"Location", "Content-Location", "Refresh"};
constexpr std::string_view PINNING_FIELD = "Strict-Transport-Security";

bool is_link_field(std::string_view name) {
    for (const std::string_view field : LINK_FIELDS) {
        if (same_name(name, field)) return true;
    }
    return false;
}

// The origin ends where the URL's path, query or fragment begins; a longer
// host name or another port is another origin.
bool origin_ends_at(std::string_view value, std::size_t end) {
    return end == value.size() || value[end] == '/' || value[end] == '?' || value[end] == '#';
}

// Where the origin appears in the value as a whole origin; npos when not.
std::size_t find_origin(std::string_view value, std::string_view origin) {
    // A Refresh value has a delay before its URL, so every offset is tried, not just the first.
    for (std::size_t at = 0; at + origin.size() <= value.size(); ++at) {
        if (same_name(value.substr(at, origin.size()), origin) && origin_ends_at(value, at + origin.size())) return at;
    }
    return std::string_view::npos;
}

// Edits the line at start; returns the offset after it as it now stands.
std::size_t rewrite_line(stream_buffer& b, const cycle_context& c, std::size_t start, std::size_t next,
                         std::string_view line) {
    header_field field;
    if (!split_field(line, field)) return next;
    const int count = static_cast<int>(next - start);
    if (same_name(field.name, PINNING_FIELD)) {
        const int length = cut_bytes(b.data, b.data_length, static_cast<int>(start), count);
        if (length < 0) return next;
        b.data_length = length;
        b.header_end -= count;
        // The following line has moved down to start; going on at next would skip it.
        return start;
    }
    if (!is_link_field(field.name)) return next;
    const std::size_t found = find_origin(field.value, c.upstream_origin);
    if (found == std::string_view::npos) return next;
    // The value is a view into b.data, so the pointer difference is the buffer offset.
    const int at = static_cast<int>(field.value.data() - b.data + found);
    const int length = replace_bytes(b.data, b.data_length, at, static_cast<int>(c.upstream_origin.size()),
                                     c.relay_origin, STREAM_DATA_SIZE);
    if (length < 0) return next;
    // With a 20-byte upstream origin and a 26-byte relay origin, change is 6, and a next of 100
    // becomes 106.
    const int change = length - b.data_length;
    b.data_length = length;
    b.header_end += change;
    return static_cast<std::size_t>(static_cast<int>(next) + change);
}

}  // namespace

std::string https_origin(std::string_view name, int port) {
    return "https://" + std::string(name) + (port == 443 ? "" : ":" + std::to_string(port));
}

std::string http_origin(std::string_view name, int port) {
    return "http://" + std::string(name) + (port == 80 ? "" : ":" + std::to_string(port));
}

void rewrite_links_back(stream_buffer& b, const cycle_context& c) {
    // Without an upstream origin the header stays as it is, pinning field included.
    if (c.upstream_origin.empty()) return;
    std::size_t offset = 0;
    for (;;) {
        // Taken anew for each line, because an edit moves bytes and header_end.
        const std::string_view header(b.data, static_cast<std::size_t>(b.header_end));
        const std::size_t start = offset;
        std::string_view line;
        if (!next_line(header, &offset, &line) || line.empty()) return;
        offset = rewrite_line(b, c, start, offset, line);
    }
}
