// The framing of a converted response towards the client: its head
// without the lengths the conversion made untrue, and its body as chunks
// (HTTP/1.1) or up to the connection's close (HTTP/1.0).
#pragma once

#include <string_view>

// Writes into out (at most room bytes) the head of a converted response:
// Content-Length and Transfer-Encoding lines dropped, Content-Encoding too
// when the body was decoded, Accept-Ranges offering ranges dropped, a
// strong ETag made weak, and the client's framing added
// (`Transfer-Encoding: chunked` for CLIENT_CHUNKED; `Connection: close`,
// in place of Connection and Keep-Alive lines, for CLIENT_CLOSE). Lines end
// in CR LF. Returns the length, or -1 when it does not fit.
int reframe_head(std::string_view head, bool decoded, int framing, char* out, int room);
// Writes the size line of a chunk of count bytes (hex digits, CR LF) so
// that it ends just before end; returns its length (at most 10).
int write_size_line(char* end, int count);
// The last chunk, with no trailers.
constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
