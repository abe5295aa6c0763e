/*
 * Converts a match's pointers to offsets, and searches raw bytes by briefly ending each zero-free
 * stretch with a NUL.
 */
#include "regexp/pattern_search.h"

#include <cstring>

bool find_pattern(const regexp* pattern, const char* text, text_stretch& found) {
    whole_match match;
    if (!find_whole_match(pattern, text, match)) return false;
    found.start = static_cast<int>(match.start - text);
    found.end = static_cast<int>(match.end - text);
    return true;
}

bool find_pattern_in_bytes(const regexp* pattern, char* text, int length, text_stretch& found) {
    int start = 0;
    // Equality still runs, so an empty buffer, or the empty stretch after a final zero byte, is
    // searched too.
    while (start <= length) {
        const void* zero = std::memchr(text + start, '\0', static_cast<std::size_t>(length - start));
        const int end = zero == nullptr ? length : static_cast<int>(static_cast<const char*>(zero) - text);
        const char saved = text[end];
        text[end] = '\0';
        const bool matched = find_pattern(pattern, text + start, found);
        text[end] = saved;
        if (matched) {
            // Offsets count from the stretch: in ab, zero, cd, matching d gives 1 to 2, plus start
            // 3 makes 4 to 5.
            found.start += start;
            found.end += start;
            return true;
        }
        start = end + 1;
    }
    return false;
}
