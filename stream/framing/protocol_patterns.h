// The patterns that recognise HTTP traffic, compiled once at start-up and
// then shared read-only by every connection thread, and the Host line
// texts built from the configuration.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "control/settings.h"
#include "regexp/pattern_search.h"
#include "regexp/regexp.h"

extern regexp_ptr CONTENT_FLAG;
extern regexp_ptr CHARSET_SUBSTRING;
extern regexp_ptr MIME_FLAG;
extern regexp_ptr META_FLAG;
extern regexp_ptr LENGTH_SUBSTRING;
extern regexp_ptr LIFE_FLAG;
// Index i detects codepage_index i.
extern std::array<regexp_ptr, CODEPAGE_COUNT> table_exp;
// The charset declarations of today's pages, beside MIME_FLAG and
// META_FLAG, each with the stretch that cut mode 2 removes of it.
extern regexp_ptr MIME_ANY_FLAG;
extern regexp_ptr MIME_PARAMETER;
extern regexp_ptr META_CHARSET_FLAG;
extern regexp_ptr META_PARAMETER;
extern regexp_ptr XML_DECLARATION_FLAG;
extern regexp_ptr XML_ENCODING_PARAMETER;
extern regexp_ptr CSS_CHARSET_FLAG;
extern regexp_ptr HOST_FORMAT;

// Compiles the fixed patterns in their fixed order. Returns nullptr, or the
// text for the fatal path naming the first pattern that did not compile.
const char* compile_fixed_patterns();
// Releases the fixed patterns and HOST_FORMAT.
void release_fixed_patterns();

// Each ASCII letter becomes a bracket of both cases, a dot a literal dot.
std::string make_host_pattern(std::string_view text);
// The pattern that finds a Host line naming this relay.
std::string host_format_text(std::string_view host_name, std::string_view host_ip, int port);
bool compile_host_format(const std::string& text);
// The Host line that names the upstream host instead; the port is left
// out when it is default_port.
std::string make_host_line(std::string_view proxy, std::uint16_t proxy_port, std::uint16_t default_port = 80);

// The offset after the blank line that ends a header (two line ends, each
// LF or CR LF), searched as bytes; -1 when it is not within length bytes.
int find_header_end(const char* text, int length);
