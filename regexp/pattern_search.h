// The one way the system asks whether a compiled pattern matches a text
// and where: every recognition goes through find_pattern.
#pragma once

#include "regexp/regexp.h"

// Where a pattern matched, as offsets from the searched text.
struct text_stretch {
    int start = 0;
    int end = 0;
};

// Searches the NUL-terminated text; a pattern that is not compiled never
// matches.
bool find_pattern(const regexp* pattern, const char* text, text_stretch& found);
// Searches length bytes that may hold zero bytes: each stretch between
// them is searched on its own (no pattern here matches a zero byte).
// text[length] must be writable; it is put back as it was.
bool find_pattern_in_bytes(const regexp* pattern, char* text, int length, text_stretch& found);
