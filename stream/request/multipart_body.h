// A multipart/form-data body, followed across blocks: the parts without a
// filename (form fields, written in the page's code page) are translated,
// file parts pass byte for byte.
#pragma once

#include <cstdint>
#include <string_view>

#include "control/settings.h"

// RFC 2046 allows 70 boundary characters; "\r\n--" comes in front.
constexpr int MULTIPART_BOUNDARY_LIMIT = 70;
constexpr int MULTIPART_DELIMITER_SIZE = MULTIPART_BOUNDARY_LIMIT + 4;

enum multipart_step : std::int32_t {
    PART_PREAMBLE = 0,   // before the first delimiter
    PART_DELIMITER_LINE, // the rest of a delimiter's line
    PART_HEADER,         // a part's header fields
    PART_CONTENT,        // a part's content
    PART_EPILOGUE,       // after the close delimiter
};

struct multipart_state {
    char delimiter[MULTIPART_DELIMITER_SIZE] = {};  // "\r\n--" and the boundary
    std::int32_t delimiter_length = 0;
    std::int32_t matched = 0;      // delimiter bytes matched so far
    std::int32_t step = PART_PREAMBLE;
    std::int32_t line_length = 0;  // bytes of the current line (delimiter line or part header)
    std::int32_t dashes = 0;       // "--" right after a delimiter closes the body
    std::int32_t filename_matched = 0;
    bool file_part = false;        // the part's header names a filename
};

// Starts a body with the boundary of its Content-Type; false when the
// boundary is empty or too long (the body then passes unchanged).
bool start_multipart(multipart_state& m, std::string_view boundary);
// Follows the body by one byte; true when the byte is text of a form field
// or a part header, which is translated.
bool multipart_byte(multipart_state& m, char byte);
// Translates, in place, the bytes of form fields and part headers in the
// length bytes at p; table is the direction's byte table.
void multipart_block(multipart_state& m, char* p, int length, const std::uint8_t* table);
