/*
 * Checks two header-field helpers against tables of exact expectations. Rewriting an
 * accepted-codings value fills a caller's buffer and returns the length written, or -1 when the
 * result does not fit. Parsing a content-coding value gives a list, which then goes to
 * decodable_coding for the single coding that can be undone. The cases also pin the fallbacks:
 * "identity" when no offered coding is kept, CODING_UNKNOWN when a body cannot be decoded.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "compress/content_coding.h"

namespace {

// Shared by both AcceptEncoding tests; offered is compared byte for byte, so spacing and letter
// case count.
struct accept_case {
    const char* what;
    const char* value;
    const char* offered;
};

TEST(AcceptEncoding, OffersOnlyWhatTheDecoderUndoes) {
    const accept_case cases[] = {
        {"today's browser", "gzip, deflate, br, zstd", "gzip, deflate, br"},
        {"all three stay in their order", "br, gzip, deflate", "br, gzip, deflate"},
        {"q-values of kept codings stay", "br;q=1.0, gzip;q=0.8, *;q=0.1", "br;q=1.0, gzip;q=0.8"},
        {"q=0 of a kept coding stays", "gzip;q=0, deflate", "gzip;q=0, deflate"},
        {"letter case is kept and matched in any case", "GZIP;Q=0.5,compress", "GZIP;Q=0.5"},
        {"spaces around elements go", "  gzip ,\tidentity;q=0  ", "gzip, identity;q=0"},
        {"spaces inside an element stay", "deflate ; q=0.3", "deflate ; q=0.3"},
        {"x-gzip is gzip", "x-gzip, x-compress", "x-gzip"},
        {"empty elements go", ",,gzip,,", "gzip"},
        {"only unknown codings", "zstd, compress", "identity"},
        {"names that only start like a coding", "gzipx, brotli, deflate64", "identity"},
        {"the wildcard would let the server choose", "*", "identity"},
        {"an empty value", "", "identity"},
        {"identity alone", "identity", "identity"},
    };
    // A negative length must stop the test before the cast below, which would turn -1 into a huge
    // string size. The string is built from the returned length, so the check does not lean on the
    // zeros already in the buffer.
    for (const auto& c : cases) {
        std::array<char, 128> out{};
        const int length = rewrite_accept_encoding(c.value, out.data(), static_cast<int>(out.size()));
        ASSERT_GE(length, 0) << c.what;
        EXPECT_EQ(std::string(out.data(), static_cast<std::size_t>(length)), c.offered) << c.what;
    }
}

TEST(AcceptEncoding, NeverWritesPastTheBuffer) {
    // The rewrite can be longer than the value: separators are normalised
    // and "identity" replaces a shorter value.
    const accept_case cases[] = {
        {"separators added", "gzip,br", "gzip, br"},
        {"identity replaces a short value", "zstd", "identity"},
        {"a plain list", "gzip, deflate, br", "gzip, deflate, br"},
    };
    for (const auto& c : cases) {
        const std::string offered = c.offered;
        const int fits = static_cast<int>(offered.size());
        // Tries every capacity up to the exact fit. "gzip,br" becomes "gzip, br", 8 bytes, so
        // capacities 0 to 7 must give -1 and 8 must give 8: no extra byte is wanted for a
        // terminator.
        for (int capacity = 0; capacity <= fits; ++capacity) {
            // Four '#' bytes follow the stated capacity as a guard. They also keep the vector from
            // being empty at capacity 0.
            std::vector<char> out(static_cast<std::size_t>(capacity) + 4, '#');
            const int length = rewrite_accept_encoding(c.value, out.data(), capacity);
            EXPECT_EQ(length, capacity == fits ? fits : -1) << c.what << " in " << capacity << " bytes";
            for (std::size_t i = static_cast<std::size_t>(capacity); i < out.size(); ++i) {
                EXPECT_EQ(out[i], '#') << c.what << ": byte " << i << " written with capacity " << capacity;
            }
        }
    }
}

// codings is the list expected in field order; decodable is what decodable_coding makes of the
// whole list.
struct content_case {
    const char* what;
    const char* value;
    std::vector<content_coding> codings;
    bool overflow;
    content_coding decodable;
};

TEST(ContentEncoding, ParsesTheListAndDecodesOnlyOneKnownCoding) {
    const content_case cases[] = {
        {"gzip", "gzip", {CODING_GZIP}, false, CODING_GZIP},
        {"x-gzip is gzip", "x-gzip", {CODING_GZIP}, false, CODING_GZIP},
        {"any letter case", "Deflate", {CODING_DEFLATE}, false, CODING_DEFLATE},
        {"spaces around", "  br\t", {CODING_BR}, false, CODING_BR},
        {"an empty value is no coding", "", {}, false, CODING_IDENTITY},
        {"identity is no coding", "identity", {}, false, CODING_IDENTITY},
        {"identity beside a coding is dropped", "gzip, identity", {CODING_GZIP}, false, CODING_GZIP},
        {"two codings are not decoded", "gzip, br", {CODING_GZIP, CODING_BR}, false, CODING_UNKNOWN},
        {"the same coding twice is two passes", "gzip,gzip", {CODING_GZIP, CODING_GZIP}, false, CODING_UNKNOWN},
        {"an unknown coding", "zstd", {CODING_UNKNOWN}, false, CODING_UNKNOWN},
        {"an unknown coding on top of a known one", "gzip, compress", {CODING_GZIP, CODING_UNKNOWN}, false,
         CODING_UNKNOWN},
        {"a token with junk is unknown", "gzip;q=1", {CODING_UNKNOWN}, false, CODING_UNKNOWN},
        {"more codings than the list holds", "gzip, gzip, br, br, deflate",
         {CODING_GZIP, CODING_GZIP, CODING_BR, CODING_BR}, true, CODING_UNKNOWN},
    };
    for (const auto& c : cases) {
        const coding_list list = parse_content_encoding(c.value);
        // A wrong count ends the test here, so the loop below never reads entries the parser did
        // not report. In the overflow case five codings are given and four kept: count is 4,
        // overflow is set and nothing is decodable.
        ASSERT_EQ(list.count, static_cast<std::int32_t>(c.codings.size())) << c.what;
        for (std::size_t i = 0; i < c.codings.size(); ++i) {
            EXPECT_EQ(list.codings[i], c.codings[i]) << c.what << ", coding " << i;
        }
        EXPECT_EQ(list.overflow, c.overflow) << c.what;
        EXPECT_EQ(decodable_coding(list), c.decodable) << c.what;
    }
}

}  // namespace
