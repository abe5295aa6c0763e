// The C library's own conversion, as the reference for translated text.
#pragma once

#include <string>
#include <string_view>

// Converts text between iconv code set names; empty on failure.
std::string iconv_convert(std::string_view text, const char* from, const char* to);
