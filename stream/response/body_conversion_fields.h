// What a response head says about converting its body.
#pragma once

#include <string_view>

#include "compress/content_coding.h"

// The body's content coding as decodable_coding gives it, from every
// Content-Encoding line of the head.
content_coding head_content_coding(std::string_view head);
// A Cache-Control directive no-transform: the body must reach the client
// as the server sent it.
bool forbids_transform(std::string_view head);
// HTML or XML (text/html, application/xhtml+xml, */xml, *+xml), where a
// character reference stands for a character the client's page lacks.
bool is_markup(std::string_view head);
// The status line names HTTP/1.1 (or later): a body may be chunked.
bool status_allows_chunks(std::string_view head);
