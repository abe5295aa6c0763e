#include "stream/request/request_rewrite.h"

#include <cstring>
#include <string_view>

#include "compress/content_coding.h"
#include "stream/framing/byte_edit.h"
#include "stream/framing/connection_options.h"
#include "stream/framing/field_lines.h"
#include "stream/framing/protocol_patterns.h"

namespace {

bool begins_line(const head_lines& h, int at) {
    return at == h.from ? h.from_line_start : h.region[at - 1] == '\n';
}

// The next line's start after at; to when no line follows.
int next_line_start(const head_lines& h, int at) {
    const void* lf = std::memchr(h.region + at, '\n', static_cast<std::size_t>(h.to - at));
    return lf == nullptr ? h.to : static_cast<int>(static_cast<const char*>(lf) - h.region) + 1;
}

// The first match of pattern in the field lines that begins a line. After
// a match inside a line the search goes on at the next line, never at the
// next byte: a head of many such lines then costs one pass, not one pass
// a line.
bool find_field_line(const head_lines& h, const regexp* pattern, text_stretch& line) {
    int from = h.from;
    while (from < h.to) {
        if (!find_pattern_in_bytes(pattern, h.region + from, h.to - from, line)) return false;
        line.start += from;
        line.end += from;
        if (begins_line(h, line.start)) return true;
        from = next_line_start(h, line.start);
    }
    return false;
}

int apply(head_lines& h, int length) {
    if (length < 0) return 0;
    const int change = length - h.region_length;
    h.region_length = length;
    h.to += change;
    return change;
}

// Longer values are left as they are.
constexpr int CODING_VALUE_MAX = 256;

// The first whole Accept-Encoding line of the field lines; false when none.
bool find_accept_encoding(const head_lines& h, field_line& f) {
    field_reader fields = fields_from(stretch_text(h), static_cast<std::size_t>(h.from), h.from_line_start);
    while (next_field(fields, f) && f.ended) {
        if (field_named(f, "Accept-Encoding")) return true;
    }
    return false;
}

// Longer Connection values are left as they are.
constexpr int CONNECTION_VALUE_MAX = 256;
constexpr std::string_view KEEP_ALIVE_LINE = "Connection: keep-alive\r\n";

// Rewrites one Connection line; returns the offset after it as it stands.
int keep_connection_line(head_lines& h, int capacity, const field_line& f, bool http10) {
    char value[CONNECTION_VALUE_MAX];
    const int length = connection_without_close(f.value, http10, value, CONNECTION_VALUE_MAX);
    const int line_start = static_cast<int>(f.start);
    const int line_end = static_cast<int>(f.end);
    if (length < 0) return line_end;
    if (length == 0) {
        const int cut = cut_bytes(h.region, h.region_length, line_start, line_end - line_start);
        if (cut < 0) return line_end;
        apply(h, cut);
        return line_start;
    }
    const std::string_view kept(value, static_cast<std::size_t>(length));
    if (kept == f.value) return line_end;
    const int from = line_start + static_cast<int>(f.value.data() - f.text.data());
    const int change = apply(h, replace_bytes(h.region, h.region_length, from, static_cast<int>(f.value.size()),
                                              kept, capacity));
    return line_end + change;
}

// Where the blank line that ends the stretch begins, when the stretch
// holds it whole; -1 when not.
int blank_line_start(const head_lines& h) {
    if (h.to <= h.from || h.region[h.to - 1] != '\n') return -1;
    const int cr = h.to - 2;
    if (cr >= h.from && h.region[cr] == '\r' && begins_line(h, cr)) return cr;
    return begins_line(h, h.to - 1) ? h.to - 1 : -1;
}

}  // namespace

int cut_keep_alive(head_lines& h) {
    text_stretch line;
    if (!find_field_line(h, LIFE_FLAG.get(), line)) return 0;
    return apply(h, cut_bytes(h.region, h.region_length, line.start, line.end - line.start));
}

int replace_host(head_lines& h, int capacity, std::string_view host_line) {
    text_stretch line;
    if (!find_field_line(h, HOST_FORMAT.get(), line)) return 0;
    return apply(h, replace_bytes(h.region, h.region_length, line.start, line.end - line.start, host_line, capacity));
}

int offer_decodable_codings(head_lines& h, int capacity) {
    field_line f;
    if (!find_accept_encoding(h, f)) return 0;
    const std::string_view old_value = f.value;
    const int from = static_cast<int>(f.start + static_cast<std::size_t>(old_value.data() - f.text.data()));
    char value[CODING_VALUE_MAX];
    const int length = rewrite_accept_encoding(old_value, value, CODING_VALUE_MAX);
    if (length < 0 || old_value == std::string_view(value, static_cast<std::size_t>(length))) return 0;
    return apply(h, replace_bytes(h.region, h.region_length, from, static_cast<int>(old_value.size()),
                                  std::string_view(value, static_cast<std::size_t>(length)), capacity));
}

int keep_upstream_open(head_lines& h, int capacity, bool http10, bool add_field) {
    const int before = h.to;
    field_reader fields = fields_from(stretch_text(h), static_cast<std::size_t>(h.from), h.from_line_start);
    field_line f;
    while (next_field(fields, f) && f.ended) {
        if (!field_named(f, "Connection")) continue;
        fields.offset = static_cast<std::size_t>(keep_connection_line(h, capacity, f, http10));
        fields.text = stretch_text(h);
    }
    const int blank = add_field ? blank_line_start(h) : -1;
    if (blank >= 0) apply(h, replace_bytes(h.region, h.region_length, blank, 0, KEEP_ALIVE_LINE, capacity));
    return h.to - before;
}
