/*
 * Reads a relayed response the way a client would: the head up to the empty line, then the chunks
 * by their hex sizes. complete turns true just when an empty line follows the zero-size chunk.
 */
#include "tests/stream/client_view.h"

#include <string>

client_view read_response(const std::string& out) {
    client_view v;
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return v;
    v.head = out.substr(0, end + 4);
    v.chunked = v.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
    std::size_t at = end + 4;
    if (!v.chunked) {
        v.body = out.substr(at);
        return v;
    }
    while (at < out.size()) {
        const std::size_t line_end = out.find("\r\n", at);
        if (line_end == std::string::npos) break;
        const std::size_t size = std::stoul(out.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0) {
            v.complete = out.compare(at, 2, "\r\n") == 0;
            v.rest = out.substr(at + 2);
            break;
        }
        v.body += out.substr(at, size);
        // The 2 is the CRLF behind the data: a chunk of size 5 moves at by 7.
        at += size + 2;
    }
    return v;
}
