#include "stream/request/request_rewrite.h"

#include <cstring>
#include <string_view>

#include "compress/content_coding.h"
#include "stream/framing/byte_edit.h"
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
