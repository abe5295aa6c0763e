// What a client reads of a response the relay re-framed: the head, and the
// body from its chunks (or as it is without chunking).
#pragma once

#include <string>

struct client_view {
    std::string head;
    std::string body;
    std::string rest;       // the bytes after the body's last chunk
    bool chunked = false;
    bool complete = false;  // the last chunk came
};

client_view read_response(const std::string& out);
