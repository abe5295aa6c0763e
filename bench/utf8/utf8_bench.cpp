// UTF-8 -> CP 1251 and CP 1251 -> UTF-8 against the C library's iconv, on
// the same 64 MiB of Russian text, in blocks as the relay would convert a
// body. Each side's output is compared with iconv's before its time counts.
#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "codepage/utf8_conversion.h"

namespace {

constexpr std::size_t TEXT_SIZE = std::size_t{64} << 20;
constexpr std::size_t BLOCK_SIZE = 65536;
constexpr int ROUNDS = 5;  // the best round counts

// Russian words in CP 1251 with spaces, punctuation and a few typographic
// characters, from a fixed pseudo-random sequence.
std::string cp1251_text() {
    std::string text(TEXT_SIZE, ' ');
    std::uint32_t seed = 12345;
    std::size_t i = 0;
    while (i < TEXT_SIZE) {
        seed = seed * 1664525u + 1013904223u;
        const int word = 2 + static_cast<int>(seed >> 28);
        for (int k = 0; k < word && i < TEXT_SIZE; ++k) {
            seed = seed * 1664525u + 1013904223u;
            text[i++] = static_cast<char>(0xC0 + (seed >> 26));
        }
        if (i < TEXT_SIZE) {
            const std::uint32_t kind = (seed >> 8) & 0x3F;
            text[i++] = kind == 0 ? '\n' : kind == 1 ? ',' : kind == 2 ? '\x97' : kind == 3 ? '\xAB' : ' ';
        }
    }
    return text;
}

struct step_result {
    std::size_t consumed;
    std::size_t produced;
};
using converter = std::function<step_result(const char* in, std::size_t count, char* out, std::size_t room)>;

// The whole text through a converter in blocks into out (room enough),
// each block starting where the last one's taken bytes end; the bytes
// written, or 0 when a block took nothing.
std::size_t convert_into(const converter& convert, const std::string& in, std::string& out) {
    std::size_t produced = 0;
    std::size_t at = 0;
    while (at < in.size()) {
        const std::size_t count = std::min(BLOCK_SIZE, in.size() - at);
        const step_result r = convert(in.data() + at, count, out.data() + produced, out.size() - produced);
        if (r.consumed == 0) {
            return 0;
        }
        at += r.consumed;
        produced += r.produced;
    }
    return produced;
}

std::string convert_all(const converter& convert, const std::string& in, std::size_t growth) {
    std::string out(in.size() * growth, '\0');
    out.resize(convert_into(convert, in, out));
    return out;
}

// The output buffer is written once before timing, so that page faults
// do not count.
double best_seconds(const converter& convert, const std::string& in, std::size_t growth) {
    std::string out(in.size() * growth, '\0');
    double best = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto start = std::chrono::steady_clock::now();
        convert_into(convert, in, out);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

converter iconv_converter(iconv_t descriptor) {
    return [descriptor](const char* in, std::size_t count, char* out, std::size_t room) {
        char* in_at = const_cast<char*>(in);
        char* out_at = out;
        std::size_t in_left = count;
        std::size_t out_left = room;
        // A block that ends inside a sequence leaves it for the next one.
        iconv(descriptor, &in_at, &in_left, &out_at, &out_left);
        return step_result{count - in_left, room - out_left};
    };
}

converter valtro_from_utf8(const unicode_page& page) {
    auto state = std::make_shared<utf8_state>();
    return [&page, state](const char* in, std::size_t count, char* out, std::size_t room) {
        const conversion_result r = utf8_to_page(*state, in, static_cast<int>(count), out,
                                                 static_cast<int>(std::min<std::size_t>(room, 1u << 30)), page,
                                                 LACKING_ENTITY);
        return step_result{static_cast<std::size_t>(r.consumed), static_cast<std::size_t>(r.produced)};
    };
}

converter valtro_to_utf8(const unicode_page& page) {
    return [&page](const char* in, std::size_t count, char* out, std::size_t room) {
        const conversion_result r = page_to_utf8(in, static_cast<int>(count), out,
                                                 static_cast<int>(std::min<std::size_t>(room, 1u << 30)), page);
        return step_result{static_cast<std::size_t>(r.consumed), static_cast<std::size_t>(r.produced)};
    };
}

// Checks both outputs, then times both; false when they differ.
bool compare(const char* what, const converter& ours, const converter& theirs, const std::string& in,
             std::size_t growth) {
    const std::string expected = convert_all(theirs, in, growth);
    const std::string got = convert_all(ours, in, growth);
    if (expected.empty() || got != expected) {
        std::printf("%s: output differs from iconv's (%zu and %zu bytes)\n", what, got.size(), expected.size());
        return false;
    }
    const double iconv_seconds = best_seconds(theirs, in, growth);
    const double valtro_seconds = best_seconds(ours, in, growth);
    const double mib = static_cast<double>(in.size()) / (1024.0 * 1024.0);
    std::printf("%-22s iconv %8.1f MiB/s   valtro %8.1f MiB/s   ratio %.2f\n", what, mib / iconv_seconds,
                mib / valtro_seconds, iconv_seconds / valtro_seconds);
    return true;
}

}  // namespace

int main() {
    unicode_page cp1251;
    make_unicode_page(iconv_unicode_maps[CODEPAGE_1251], cp1251);
    const std::string text = cp1251_text();
    iconv_t to_utf8 = iconv_open("UTF-8", "CP1251");
    iconv_t from_utf8 = iconv_open("CP1251", "UTF-8");
    if (to_utf8 == reinterpret_cast<iconv_t>(-1) || from_utf8 == reinterpret_cast<iconv_t>(-1)) {
        std::printf("iconv cannot convert between CP1251 and UTF-8\n");
        return 1;
    }
    const std::string utf8 = convert_all(iconv_converter(to_utf8), text, 3);
    std::printf("64 MiB of CP 1251 text (%zu bytes as UTF-8), blocks of %zu bytes, best of %d\n", utf8.size(),
                BLOCK_SIZE, ROUNDS);
    const bool ok = compare("CP 1251 -> UTF-8", valtro_to_utf8(cp1251), iconv_converter(to_utf8), text, 3) &&
                    compare("UTF-8 -> CP 1251", valtro_from_utf8(cp1251), iconv_converter(from_utf8), utf8, 1);
    iconv_close(to_utf8);
    iconv_close(from_utf8);
    return ok ? 0 : 1;
}
