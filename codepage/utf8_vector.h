// Vector paths of the UTF-8 conversions, for text of ASCII and the
// characters of index bytes (Cyrillic letters, no-break space, quotes;
// unicode_pages.h), where the processor has the shuffles they need. Each goes as far as such text and the room
// last and says how far it went; the conversions' own loops take the rest.
#pragma once

#include "codepage/unicode_pages.h"
#include "codepage/utf8_conversion.h"

// The vector paths' block of input bytes.
constexpr int UTF8_BLOCK = 16;

// Whether this processor runs them; asked once.
bool utf8_vector_usable();

// UTF-8 to the page from a character boundary, in blocks of sixteen
// bytes; stops before the first character of a block that is anything else
// or that the page lacks, or before the block that ends the input. Up to sixteen bytes of
// out past the ones produced (within out_room) may be overwritten.
conversion_result utf8_to_page_vector(const char* in, int in_count, char* out, int out_room,
                                      const unicode_page& page);

// The page to UTF-8 in groups of sixteen bytes, a group that holds other
// characters through the page's UTF-8 forms; stops where out_room or the
// input would not hold another group. Bytes of out past the ones produced
// (within out_room) may be overwritten.
conversion_result page_to_utf8_vector(const char* in, int in_count, char* out, int out_room,
                                      const unicode_page& page);
