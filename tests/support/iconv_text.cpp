/*
 * Converts a text with a single iconv call into a buffer sized beforehand; an unknown code set or
 * a failed conversion gives an empty string.
 */
#include "tests/support/iconv_text.h"

#include <iconv.h>

std::string iconv_convert(std::string_view text, const char* from, const char* to) {
    iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1)) return {};
    std::string input(text);
    std::string output(input.size() * 4 + 16, '\0');
    char* in = input.data();
    std::size_t in_left = input.size();
    char* out = output.data();
    std::size_t out_left = output.size();
    const std::size_t result = iconv(converter, &in, &in_left, &out, &out_left);
    iconv_close(converter);
    if (result == static_cast<std::size_t>(-1)) return {};
    // Cuts off the unused tail: 10 input bytes get a 56-byte buffer, and with 44 left over the
    // result is 12 bytes.
    output.resize(output.size() - out_left);
    return output;
}
