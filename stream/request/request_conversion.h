// What the request side holds while it converts a request whose length
// may change: the request line until it is whole, the head until its
// body's length is known, and a counted form body until it is whole, so
// that its Content-Length can be corrected before anything goes out.
#pragma once

#include <cstdint>
#include <memory>

// A request line is converted whole or not at all: a piece boundary
// would split escapes and mix the pages escapes are read in.
constexpr int REQUEST_LINE_HOLD = 65536;  // a longer request line passes as it came
constexpr int REQUEST_HEAD_HOLD = 65536;  // a longer head goes out as it is processed
constexpr int FORM_BODY_HOLD = 65536;     // a longer form body is not converted
// Room for a Content-Length that grows by a few digits.
constexpr int HEAD_HOLD_SLACK = 32;
// What one block can send once held requests end in it: every held byte
// converted (three bytes from one at most, a byte to a three-byte UTF-8
// escape), the rest of a large block likewise, and the block's own bytes.
constexpr int CONVERTED_OUTPUT_ROOM = 3 * (REQUEST_LINE_HOLD + REQUEST_HEAD_HOLD + FORM_BODY_HOLD) + 4 * 65536;

// The four areas of a request_conversion, one block.
constexpr int REQUEST_CONVERSION_MEMORY =
    REQUEST_LINE_HOLD + REQUEST_HEAD_HOLD + HEAD_HOLD_SLACK + FORM_BODY_HOLD + CONVERTED_OUTPUT_ROOM;

enum request_holding : std::int32_t {
    HOLD_NONE = 0,  // requests pass block by block
    HOLD_HEAD,      // the current head is held
    HOLD_BODY,      // its counted form body is held too
};

struct request_conversion {
    std::unique_ptr<char[]> memory;  // the four areas below, one allocation
    char* line = nullptr;            // the request line as it came, REQUEST_LINE_HOLD bytes
    char* head = nullptr;            // the head converted so far, REQUEST_HEAD_HOLD + HEAD_HOLD_SLACK bytes
    char* body = nullptr;            // the form body as it came, FORM_BODY_HOLD bytes
    char* out = nullptr;             // what the current block sends, CONVERTED_OUTPUT_ROOM bytes
    std::int32_t line_length = 0;
    std::int32_t head_length = 0;
    std::int32_t body_length = 0;
    std::int32_t out_length = 0;
    // In the block being processed: the end of the bytes already moved
    // into out; null while the block sends from its own buffer.
    char* moved_to = nullptr;
    std::int32_t step = HOLD_NONE;   // a request_holding
    bool line_as_it_came = false;    // the current request line was too long to convert
    bool reported_unconverted = false;  // the log has said once that a body passed unconverted
};

// With memory from the heap, or when a block of REQUEST_CONVERSION_MEMORY
// bytes is given, with that one; null when memory is short (a given block
// then stays the caller's).
std::unique_ptr<request_conversion> make_request_conversion(char* block = nullptr);
// Gives the record its memory block (null: none; the areas point nowhere).
void place_request_areas(request_conversion& v, char* block);
