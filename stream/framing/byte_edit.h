// Removing or replacing a stretch of a terminated byte buffer in place.
#pragma once

#include <string_view>

// Removes count bytes at offset from the length bytes of buffer and writes
// a zero at the new end. Returns the new length, or -1 (nothing changed)
// when the stretch does not lie within the length.
int cut_bytes(char* buffer, int length, int offset, int count);

// Puts text in place of count bytes at offset and writes a zero at the new
// end. capacity is the most bytes the buffer may hold before its
// terminator. Returns the new length, or -1 (nothing changed) when the
// stretch does not lie within the length or the result would not fit.
int replace_bytes(char* buffer, int length, int offset, int count, std::string_view text, int capacity);
