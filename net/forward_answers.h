// What a forwarding relay answers itself: refusals and failures as small
// pages, and the proxy auto-config file that names the relay.
#pragma once

#include <string>
#include <string_view>

// A whole response that closes the connection: the status line, a
// text/html page saying what went wrong (detail is escaped) and its length.
std::string forward_error_page(int status, std::string_view detail);
// The auto-config script: http URLs through relay ("host:port"), the rest direct.
std::string proxy_auto_config(std::string_view relay);
