// Content codings: the names the relay knows in Content-Encoding and
// Accept-Encoding, and the field values it reads and rewrites.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

enum content_coding : std::int32_t {
    CODING_GZIP = 0,
    CODING_DEFLATE = 1,
    CODING_BR = 2,
    // A coding the decoder does not handle; never decoded.
    CODING_UNKNOWN = 3,
    // No coding at all: the body is as the server wrote it.
    CODING_IDENTITY = 4,
};

// The codings the decoder handles, indexed by content_coding, spelt as
// they are offered upstream.
constexpr int DECODABLE_CODING_COUNT = 3;
constexpr std::array<const char*, DECODABLE_CODING_COUNT> coding_names = {"gzip", "deflate", "br"};

// A response names one coding in practice; a few more are kept only so
// that a list is seen to be a list.
constexpr int CODING_LIST_MAX = 4;

struct coding_list {
    std::array<content_coding, CODING_LIST_MAX> codings{};  // in the order they were applied
    std::int32_t count = 0;                                  // entries used in codings
    bool overflow = false;                                   // more codings than CODING_LIST_MAX
};

// The coding named by one token, in any letter case: x-gzip counts as
// gzip, as HTTP asks of recipients.
content_coding coding_from_name(std::string_view name);
// The codings of a Content-Encoding value (several lines joined by commas
// are one value); identity and empty elements name no coding.
coding_list parse_content_encoding(std::string_view value);
// What the decoder can undo: CODING_IDENTITY for no coding, the coding
// when exactly one that the decoder handles is named, CODING_UNKNOWN for
// any other coding and for any list of several (each would need its own
// pass, and servers do not send them).
content_coding decodable_coding(const coding_list& list);
// Writes into out (at most capacity bytes, not terminated) the
// Accept-Encoding value that offers the upstream only what the decoder
// can undo: the elements naming gzip, deflate, br or identity, with their
// q-values, in their order; every other element goes, "*" too, since it
// would let the server pick a coding the relay cannot read. "identity"
// when nothing remains. Returns the length, or -1 when it does not fit.
int rewrite_accept_encoding(std::string_view value, char* out, int capacity);
