// What a response's head promises about its bytes that a changed body no
// longer keeps: byte ranges of the server's body, a strong entity tag
// (byte-for-byte identity) and, for a HEAD answer, the server's length.
#pragma once

#include <string>
#include <string_view>

// Whether the status line is "206 Partial Content".
bool is_partial_content(std::string_view head);
// Whether a field line no longer holds once the body changes: an
// Accept-Ranges that offers byte ranges.
bool line_offers_ranges(std::string_view line);
// The ETag line a changed body gets: a strong tag turned weak (W/"..."); a
// weak tag or any other line comes back unchanged.
std::string weakened_tag_line(std::string_view line);
// Edits the head at the start of buffer (head_length bytes of length) for
// a body that will change: Accept-Ranges: bytes removed, a strong ETag
// made weak, and Content-Length removed when drop_length is set. capacity
// is the most bytes buffer may hold. Returns the change in length (0 when
// nothing changed or an edit did not fit).
int revise_validators(char* buffer, int length, int head_length, int capacity, bool drop_length);
