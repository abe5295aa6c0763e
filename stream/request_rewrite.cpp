/*
 * Edits a request head in place: a pattern match counts only where it begins a line, is then cut
 * or replaced, and the resulting size is carried back into the caller's head_lines for the next
 * edit.
 */
#include "stream/request_rewrite.h"

#include "stream/byte_edit.h"
#include "stream/protocol_patterns.h"

namespace {

// The first byte has no predecessor in the stretch, so the caller's flag decides there.
bool begins_line(const head_lines& h, int at) {
    return at == h.from ? h.from_line_start : h.region[at - 1] == '\n';
}

// The first match of pattern in the field lines that begins a line.
bool find_field_line(const head_lines& h, const regexp* pattern, text_stretch& line) {
    int from = h.from;
    while (from < h.to) {
        if (!find_pattern_in_bytes(pattern, h.region + from, h.to - from, line)) return false;
        // Match offsets count from the search start; a match at 5 with from 10 becomes 15.
        line.start += from;
        line.end += from;
        if (begins_line(h, line.start)) return true;
        from = line.start + 1;
    }
    return false;
}

// A negative length leaves the bounds untouched and reports 0; going from 500 to 480 returns -20
// and moves to back by 20.
int apply(head_lines& h, int length) {
    if (length < 0) return 0;
    const int change = length - h.region_length;
    h.region_length = length;
    h.to += change;
    return change;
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
