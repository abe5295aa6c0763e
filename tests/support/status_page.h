// What a client sees when the relay answers for itself: a status line, a
// small HTML page of the Content-Length given, and the connection closing.
#pragma once

#include <string>

// Whether bytes are exactly one such answer with the status.
bool is_status_answer(const std::string& bytes, int status);
// Whether a body (without head) is the page of such an answer.
bool is_status_page(const std::string& body, int status);
