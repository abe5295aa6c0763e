// What a response is: text or not, persistent or not, how long, which code
// page its server used; and the charset declarations rewritten for the
// client.
#pragma once

#include <cstdint>

#include "control/settings.h"
#include "regexp/regexp.h"
#include "stream/stream_buffer.h"

// Cut modes, for the Content-Type line and the META tag alike; any other
// value passes the declaration unchanged.
enum cut_mode : int {
    CUT_PASS = -1,
    CUT_ALL = 0,
    CUT_REPLACE_CHARSET = 1,
    CUT_CHARSET_PARAMETER = 2,
};

// Which declaration chooses the code page a response is translated from;
// any other value uses neither.
enum search_order : int {
    ORDER_IGNORE = 0,
    ORDER_MIME_ONLY = 1,
    ORDER_META_ONLY = 2,
    ORDER_MIME_THEN_META = 3,
    ORDER_META_THEN_MIME = 4,
};

// A Content-Length is counted exactly up to this value; a longer number
// reads as this value.
constexpr std::int64_t CONTENT_LENGTH_LIMIT = 999'999'999'999'999'999;

// Runs once END_HEADER matched: header_end is the first byte after the
// header and header_state is HEADER_AWAIT_META.
void analyse_header(stream_buffer& b, const settings_record& s);
// Runs once enough of a text response is buffered; looks only at the
// current response, never at a following one already buffered.
void analyse_meta(stream_buffer& b, const settings_record& s);

// The stretch of a region a charset rewrite replaced, in the region's
// offsets before the rewrite.
struct charset_rewrite {
    bool happened = false;
    int start = 0;
    int end = 0;
};

// Searches pattern in the NUL-terminated region of length bytes, detects
// the code page its match names and rewrites the match by mode. capacity
// is the most bytes the region may grow to; a rewrite that would not fit
// is skipped. Returns the detected codepage_index or -1.
int process_charset(char* region, int& length, int capacity, const regexp* pattern, int mode,
                    const settings_record& s, charset_rewrite* rewrite);
