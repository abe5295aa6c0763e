// Reading HTTP header fields as bytes: names compared without case, values
// trimmed, lists split at commas. Nothing here relies on a terminator, so a
// zero byte is just a byte.
#pragma once

#include <cstdint>
#include <string_view>

// A Content-Length value is counted exactly up to this value; a longer
// number reads as this value.
constexpr std::int64_t CONTENT_LENGTH_LIMIT = 999'999'999'999'999'999;

struct header_field {
    std::string_view name;
    std::string_view value;  // without the blanks around it
};

// Splits one header line (without its line end) at its colon; false when
// the line has no colon or no name.
bool split_field(std::string_view line, header_field& field);
// An ASCII capital letter as its small letter; every other byte as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool same_name(std::string_view a, std::string_view b);
// The line at offset in text up to its LF, without CR LF; *next is the
// offset after the LF (or the end). False at the end of text.
bool next_line(std::string_view text, std::size_t* offset, std::string_view* line);
// A Content-Length value: digits, or a comma list of equal values.
// False for anything else (negative, not a number, differing values).
bool parse_content_length(std::string_view value, std::int64_t& length);
// Whether the last coding of a Transfer-Encoding value is chunked.
bool last_coding_is_chunked(std::string_view value);
// The status code of a status line ("HTTP/1.1 200 OK"); -1 when it has none.
int status_code(std::string_view status_line);
// The media type of a Content-Type value, without its parameters.
std::string_view media_type(std::string_view value);
// The value of a parameter of a Content-Type value, quotes removed; empty
// when absent.
std::string_view type_parameter(std::string_view value, std::string_view name);
