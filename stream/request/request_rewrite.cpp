#include "stream/request/request_rewrite.h"

#include <cstring>
#include <string_view>

#include "compress/content_coding.h"
#include "stream/framing/byte_edit.h"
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

bool names_accept_encoding(const char* p, int length) {
    constexpr std::string_view name = "accept-encoding:";
    if (length < static_cast<int>(name.size())) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = p[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

// The value of a field line from start to its LF: after the colon and
// blanks, before the trailing blanks and CR.
void value_bounds(const char* region, int start, int lf, int* from, int* to) {
    int a = start + 16;
    while (a < lf && (region[a] == ' ' || region[a] == '\t')) ++a;
    int z = lf;
    while (z > a && (region[z - 1] == '\r' || region[z - 1] == ' ' || region[z - 1] == '\t')) --z;
    *from = a;
    *to = z;
}

// The first whole Accept-Encoding line that begins a line; -1 when none.
int find_accept_encoding(const head_lines& h, int* lf_at) {
    int at = h.from;
    while (at < h.to) {
        const void* lf = std::memchr(h.region + at, '\n', static_cast<std::size_t>(h.to - at));
        if (lf == nullptr) return -1;
        const int lf_offset = static_cast<int>(static_cast<const char*>(lf) - h.region);
        if (begins_line(h, at) && names_accept_encoding(h.region + at, lf_offset - at)) {
            *lf_at = lf_offset;
            return at;
        }
        at = lf_offset + 1;
    }
    return -1;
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
    int lf = 0;
    const int line = find_accept_encoding(h, &lf);
    if (line < 0) return 0;
    int from = 0;
    int to = 0;
    value_bounds(h.region, line, lf, &from, &to);
    char value[CODING_VALUE_MAX];
    const std::string_view old_value(h.region + from, static_cast<std::size_t>(to - from));
    const int length = rewrite_accept_encoding(old_value, value, CODING_VALUE_MAX);
    if (length < 0 || old_value == std::string_view(value, static_cast<std::size_t>(length))) return 0;
    return apply(h, replace_bytes(h.region, h.region_length, from, to - from,
                                  std::string_view(value, static_cast<std::size_t>(length)), capacity));
}
