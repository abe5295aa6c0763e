// What makes a request head ambiguous to the peers behind the relay: bytes
// and field lines that two parsers may read differently, and framing
// fields that contradict each other. Such a request is refused whole.
#pragma once

#include <cstdint>
#include <string_view>

enum field_fault : std::int32_t {
    FIELD_FINE = 0,
    FIELD_CONTROL_BYTE,    // NUL or another control byte in the head
    FIELD_BARE_CR,         // a CR not followed by LF
    FIELD_OBS_FOLD,        // a field line continued on the next line
    FIELD_BLANK_NAME,      // a blank between the field name and its colon
    FIELD_BAD_LENGTH,      // a Content-Length that is no number, or several differing ones
    FIELD_LENGTH_AND_CODING,  // Content-Length beside Transfer-Encoding
    FIELD_CODING_NOT_CHUNKED, // a Transfer-Encoding whose last coding is not chunked
    FIELD_HEAD_TOO_LARGE,     // the head goes on past the head limit
};

// The fault a head byte shows, given whether a CR came just before it.
field_fault byte_fault(char byte, bool after_cr);
// The fault of a whole field line (without its line end), or FIELD_FINE.
field_fault field_line_fault(std::string_view line);
// The words the log uses for a fault.
const char* field_fault_text(field_fault fault);

// What a response head needed before it could be passed on.
struct head_repair {
    bool folded = false;          // obs-fold lines were joined with blanks
    bool blank_removed = false;   // blanks before a colon were removed
    bool length_removed = false;  // a Content-Length beside Transfer-Encoding was removed
    bool unframeable = false;     // differing or invalid Content-Length values
};

// Repairs the response head at data[0 .. head_length) in place as an
// intermediary must before passing it on; the total - head_length bytes
// behind it move with it. Returns the head's new length.
int repair_response_head(char* data, int head_length, int total, head_repair& repair);
