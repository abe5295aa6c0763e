// Which bytes can stand at the first few positions of a match, found by a
// short walk over the program, so a search need not try every position.
#pragma once

#include <cstdint>

struct byte_set {
    std::uint64_t bits[4];
    bool has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
    void add(unsigned char c) { bits[c >> 6] |= std::uint64_t{1} << (c & 63); }
};

// Positions of a match that the filter describes, at most.
constexpr int LEAD_DEPTH = 3;
// A first-byte set of up to this many bytes is also kept as a list for the
// C library's vectorised search.
constexpr int LEAD_LIST_SIZE = 16;

struct lead_filter {
    // at[i]: the bytes that can stand i bytes into a match, for i < depth;
    // byte 0 means the match can reach the terminating NUL there.
    byte_set at[LEAD_DEPTH];
    int depth;
    bool listed;                    // at[0] (NUL aside) is also in list
    char list[LEAD_LIST_SIZE + 1];  // NUL-terminated
};

// False when a match can begin anywhere, or the program is too involved to
// tell in a few steps; the search then tries every position.
bool make_lead_filter(const unsigned char* program, lead_filter& filter);

// True when a match may begin at text; text[0] is in at[0].
inline bool lead_filter_admits(const lead_filter& filter, const unsigned char* text) {
    for (int i = 1; i < filter.depth; ++i) {
        if (text[i - 1] == 0) return true;
        if (!filter.at[i].has(text[i])) return false;
    }
    return true;
}
