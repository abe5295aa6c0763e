// The options a Connection field lists (a comma list of tokens, case
// ignored), read and rewritten without copying the head.
#pragma once

#include <string_view>

// Whether a Connection value names the option.
bool names_connection_option(std::string_view value, std::string_view option);
// Writes value without its "close" options into out (capacity bytes), with
// "keep-alive" added when wanted and not named already; the options keep
// their order and spelling. Returns the length written (0: nothing is
// left), or -1 when the result would not fit.
int connection_without_close(std::string_view value, bool add_keep_alive, char* out, int capacity);
// A final response head lets its connection persist: one without a "close"
// Connection option that names "keep-alive", or is HTTP/1.1 and answers an
// HTTP/1.1 request.
bool head_keeps_connection(std::string_view head, bool answers_http10);
