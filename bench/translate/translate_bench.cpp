// Every byte translation method against the C library's iconv, all
// turning the same 64 MiB of CP 1251 text into KOI-8. Each one's output is
// compared with iconv's before its time counts.
#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codepage/byte_translation.h"
#include "codepage/codepage.h"
#include "control/settings.h"

namespace {

// 67108864 bytes, a multiple of both the 8-byte word in time_in_place_floor and CACHED_BLOCK.
// Those two loops have no handling for a remainder, so a new size must keep this property.
constexpr std::size_t TEXT_SIZE = std::size_t{64} << 20;
constexpr int ROUNDS = 5;  // the best round counts
// 3072 does not divide the text evenly: after 21845 full blocks, 1024 bytes remain, which is why
// the block loops take a minimum for the last one.
constexpr std::size_t BLOCK_SIZES[] = {3072, 65536};
constexpr std::size_t CACHED_BLOCK = 65536;

// Russian words in CP 1251 with ASCII spaces, punctuation and markup, from
// a fixed pseudo-random sequence so every run sees the same text.
std::vector<char> cp1251_text() {
    std::vector<char> text(TEXT_SIZE);
    std::uint32_t seed = 12345;
    std::size_t i = 0;
    while (i < TEXT_SIZE) {
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The top four bits
        // then give a word length of 2 to 17.
        seed = seed * 1664525u + 1013904223u;
        const int word = 2 + static_cast<int>(seed >> 28);
        for (int k = 0; k < word && i < TEXT_SIZE; ++k) {
            seed = seed * 1664525u + 1013904223u;
            text[i++] = static_cast<char>(0xC0 + (seed >> 26));  // 0xC0..0xFF, the 64 letters
        }
        if (i < TEXT_SIZE) {
            // The separator comes from bits 8 to 11 of the last letter's seed. Of their sixteen
            // values, 0 and 8 give a line break, 1 gives a comma and the other thirteen a space.
            text[i++] = (seed & 0x700) == 0 ? '\n' : ((seed & 0xF00) == 0x100 ? ',' : ' ');
        }
    }
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Assumes that the time covers TEXT_SIZE bytes, or 0.0625 GiB: 0.0125 seconds gives 5 GiB/s.
double gib_per_second(double seconds) {
    return static_cast<double>(TEXT_SIZE) / (1024.0 * 1024.0 * 1024.0) / seconds;
}

// One method over the text in blocks; the best of the rounds.
double time_method(byte_translator translate, const byte_table& table, const std::vector<char>& source,
                   std::vector<char>& out, std::size_t block_size) {
    double best = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        // Translation happens in place, so each round needs the source text again, or it would
        // translate bytes already converted. The copy is made before the clock starts. After the
        // last round, out holds the translated text that compare_methods checks.
        out = source;
        auto* bytes = reinterpret_cast<unsigned char*>(out.data());
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < TEXT_SIZE; at += block_size) {
            translate(bytes + at, std::min(block_size, TEXT_SIZE - at), table);
        }
        best = std::min(best, seconds_since(start));
    }
    return best;
}

// Copying the text to another buffer in blocks: how fast memory alone is.
double time_copy(const std::vector<char>& source, std::size_t block_size) {
    std::vector<char> out(TEXT_SIZE);
    double best = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < TEXT_SIZE; at += block_size) {
            std::memcpy(out.data() + at, source.data() + at, std::min(block_size, TEXT_SIZE - at));
        }
        best = std::min(best, seconds_since(start));
    }
    // Comparing the buffers makes the copied bytes count for something, so the copying cannot be
    // optimized away as unused.
    return out == source ? best : -1;
}

// iconv over the text in pieces of block_size bytes; -1 when it fails.
double time_iconv(const std::vector<char>& source, std::vector<char>& out, std::size_t block_size) {
    // iconv_open takes the target encoding first and the source second.
    iconv_t descriptor = iconv_open("KOI8-R", "CP1251");
    if (descriptor == reinterpret_cast<iconv_t>(-1)) {
        return -1;
    }
    // iconv wants a non-const input pointer, so it is given a copy.
    std::vector<char> in_copy = source;
    // Sizes the buffer and writes to all of it before timing begins, so the first round does not
    // pay for fresh memory.
    out.assign(TEXT_SIZE, 0);
    double best = 1e30;
    for (int round = 0; round < ROUNDS && best > 0; ++round) {
        const auto start = std::chrono::steady_clock::now();
        bool failed = false;
        for (std::size_t at = 0; at < TEXT_SIZE && !failed; at += block_size) {
            char* in = in_copy.data() + at;
            // Both encodings use one byte per character, so a piece's output has the length and
            // offset of its input.
            char* to = out.data() + at;
            std::size_t in_left = std::min(block_size, TEXT_SIZE - at);
            std::size_t out_left = in_left;
            // iconv returns -1 on an error; any other value is a count and not a failure. Input
            // left over also fails the round. The resulting -1 in best ends the outer loop as
            // well.
            failed = iconv(descriptor, &in, &in_left, &to, &out_left) == static_cast<std::size_t>(-1) || in_left != 0;
        }
        const double took = seconds_since(start);
        best = failed ? -1 : std::min(best, took);
    }
    iconv_close(descriptor);
    return best;
}

// Reading and writing every byte in place without changing it: the most
// any in-place method can reach on this machine's memory.
double time_in_place_floor(std::vector<char>& text) {
    // The compiler must read a volatile object and cannot assume its value. Without that it could
    // see that the XOR changes nothing and drop the loop being measured.
    volatile std::uint64_t zero_source = 0;
    const std::uint64_t zero = zero_source;
    double best = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at + sizeof zero <= TEXT_SIZE; at += sizeof zero) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + at, sizeof word);
            word ^= zero;
            std::memcpy(text.data() + at, &word, sizeof word);
        }
        best = std::min(best, seconds_since(start));
    }
    return best;
}

// One block translated again and again until 64 MiB are done: the speed of
// the method itself, with the block in the processor's caches.
double time_in_cache(byte_translator translate, const byte_table& table, const std::vector<char>& source) {
    // The block is not restored between passes, so after the first one the method translates its
    // own output. Only the time is used here; correctness is checked in compare_methods.
    std::vector<unsigned char> block(source.begin(), source.begin() + CACHED_BLOCK);
    double best = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t done = 0; done < TEXT_SIZE; done += CACHED_BLOCK) translate(block.data(), CACHED_BLOCK, table);
        best = std::min(best, seconds_since(start));
    }
    return best;
}

bool load_files() {
    for (int index = 0; index < CODEPAGE_FILE_COUNT; ++index) {
        const std::string path = std::string(VALTRO_CODEPAGE_DIR) + "/" + codepage_file_names[index];
        if (!load_codepage_file(index, path.c_str())) return false;
    }
    return true;
}

// Gives translate_bytes a function of the byte_translator form, so it can be listed and timed like
// the single methods.
void dispatched(unsigned char* bytes, std::size_t count, const byte_table& table) {
    translate_bytes(bytes, count, table);
}

// Prints one block size's line per method; false when an output differs.
bool compare_methods(const byte_table& table, const std::vector<char>& source, const std::vector<char>& expected,
                     std::size_t block_size) {
    std::vector<char> out;
    // The expected text came from a single iconv call over everything, so this also checks that
    // cutting the text into blocks leaves the result the same.
    const double iconv_seconds = time_iconv(source, out, block_size);
    if (iconv_seconds < 0 || out != expected) {
        std::printf("  iconv failed in %zu-byte blocks\n", block_size);
        return false;
    }
    std::printf("%zu-byte blocks\n  %-26s %7.2f GiB/s\n", block_size, "iconv", gib_per_second(iconv_seconds));
    std::printf("  %-26s %7.2f GiB/s  (no translation, for scale)\n", "memcpy", gib_per_second(time_copy(source, block_size)));
    // The measurement writes to its buffer, and source must stay intact for the methods that
    // follow.
    std::vector<char> floor_text = source;
    std::printf("  %-26s %7.2f GiB/s  (every word read and written back in place: memory's limit)\n",
                "in-place read and write", gib_per_second(time_in_place_floor(floor_text)));
    std::vector<translation_method> methods(translation_methods().begin(), translation_methods().end());
    methods.push_back({"translate_block's choice", [] { return true; }, dispatched});
    double portable_seconds = 0;
    bool all_same = true;
    for (const translation_method& m : methods) {
        if (!m.usable()) {
            std::printf("  %-26s not on this processor\n", m.name);
            continue;
        }
        const double seconds = time_method(m.translate, table, source, out, block_size);
        // The first usable method becomes the baseline of the "portable" column, so that column is
        // right only while the portable method leads the list.
        if (portable_seconds == 0) portable_seconds = seconds;
        const bool same = out == expected;
        // A difference is remembered, but the remaining methods are still timed and printed.
        all_same = all_same && same;
        std::printf("  %-26s %7.2f GiB/s  %6.2fx portable  %6.1fx iconv%s\n", m.name, gib_per_second(seconds),
                    portable_seconds / seconds, iconv_seconds / seconds, same ? "" : "  OUTPUT DIFFERS FROM ICONV");
    }
    return all_same;
}

}  // namespace

int main() {
    if (!load_files()) return 1;
    settings_record s;
    // The target page has to be set before build_tables, and the codepage files loaded before
    // both. The table reference below leads into what s provides, so s must outlive its use.
    s.to_codepage = CODEPAGE_KOI8;
    build_tables(s);
    const byte_table& table = s.current_tables()->response_tables[CODEPAGE_1251];

    const std::vector<char> source = cp1251_text();
    std::vector<char> expected;
    // With the whole text as the block size, each round is one iconv call, and its output becomes
    // the reference for every method.
    if (time_iconv(source, expected, TEXT_SIZE) < 0) {
        std::fprintf(stderr, "iconv failed\n");
        return 1;
    }
    std::printf("64 MiB CP 1251 -> KOI-8, best of %d rounds\n", ROUNDS);
    bool all_same = true;
    for (std::size_t block_size : BLOCK_SIZES) {
        // The call stands to the left of && so that the second block size is still measured after
        // the first has failed.
        all_same = compare_methods(table, source, expected, block_size) && all_same;
    }
    std::printf("one %zu-byte block in the caches, translated over and over\n", CACHED_BLOCK);
    for (const translation_method& m : translation_methods()) {
        if (m.usable()) std::printf("  %-26s %7.2f GiB/s\n", m.name, gib_per_second(time_in_cache(m.translate, table, source)));
    }
    return all_same ? 0 : 1;
}
