// What a response is: how it is framed, text or not, how long, which code
// page its server used; and the charset declarations rewritten for the
// client.
#pragma once

#include <cstdint>
#include <string_view>

#include "regexp/regexp.h"
#include "stream/cycle_context.h"
#include "stream/framing/http_fields.h"
#include "stream/stream_buffer.h"

// Cut modes, for the Content-Type line and the META tag alike; any other
// value passes the declaration unchanged.
enum cut_mode : int {
    CUT_PASS = -1,
    CUT_ALL = 0,
    CUT_REPLACE_CHARSET = 1,
    CUT_CHARSET_PARAMETER = 2,
    // The Content-Type line only: as CUT_REPLACE_CHARSET, and a text
    // response that declares no charset gets the client's.
    CUT_DECLARE_CHARSET = 3,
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

// Runs once the end of the header was found: header_end is the first byte
// after the header and header_state is HEADER_AWAIT_META.
void analyse_header(stream_buffer& b, const cycle_context& c);
// Runs once enough of a text response is buffered; looks only at the
// current response's body (its data, in a chunked one), never at a
// following response already buffered. True when a declaration was found.
bool analyse_meta(stream_buffer& b, const cycle_context& c);
// The META step on the first decoded text of a coded body (length bytes at
// text, which may grow to capacity): the tag is rewritten by the META cut
// mode and may choose the page, as analyse_meta does.
void analyse_decoded_meta(stream_buffer& b, const cycle_context& c, char* text, int& length, int capacity);
// Offset of the end of the current response within the buffered bytes, or
// data_length when it ends later.
int current_response_end(const stream_buffer& b);

// The stretch of a region a charset rewrite replaced, in the region's
// offsets before the rewrite.
struct charset_rewrite {
    bool matched = false;  // the declaration was found, rewritten or not
    bool happened = false;
    int start = 0;
    int end = 0;
};

// What process_charset gives when its match names no page: none at all,
// or a charset valtro does not know, whose text passes as it is with its
// declaration kept.
constexpr int CHARSET_NONE = -1;
constexpr int CHARSET_UNTRANSLATED = -2;

// One way of declaring a charset: the pattern that finds the whole
// declaration, and the stretch of it that cut mode 2 removes.
struct declaration_form {
    const regexp* pattern = nullptr;
    const regexp* parameter = nullptr;
    bool classic = false;  // MIME_FLAG or META_FLAG, whose name ends as it always did
};

// Searches the form's pattern in the first search_length bytes of a region
// of length bytes, detects the code page its match names (by the five name
// patterns, then by the labels browsers know, the user's page by
// user_label) and rewrites the match by mode; a match naming an
// untranslated charset is never rewritten. capacity is the most bytes the
// region may grow to; a rewrite that would not fit is skipped. Returns the
// detected codepage_index, CHARSET_NONE or CHARSET_UNTRANSLATED.
int process_charset(char* region, int& length, int search_length, int capacity, const declaration_form& form,
                    int mode, int to_codepage, std::string_view user_label, charset_rewrite* rewrite);
// The search on body text that came after its head had left (length
// bytes at region, the declaration within the first search_length, growing
// to capacity at most; body_offset 0 when region starts the body, else -1):
// rewritten by the META cut mode, and the page follows it as analyse_meta's
// does. Returns the detected page as process_charset does.
int analyse_late_meta(stream_buffer& b, const cycle_context& c, char* region, int& length, int search_length,
                      int body_offset, int capacity, charset_rewrite& rewrite);
