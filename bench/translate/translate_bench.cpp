// translate_block against the C library's iconv, both turning the same
// 64 MiB of CP 1251 text into KOI-8.
#include <iconv.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "control/settings.h"

namespace {

constexpr std::size_t TEXT_SIZE = std::size_t{64} << 20;
constexpr int BLOCK_SIZE = 3072;  // one stream buffer, as the labels say
constexpr int ROUNDS = 3;         // the best round counts

// Russian words in CP 1251 with ASCII spaces, punctuation and markup, from
// a fixed pseudo-random sequence so every run sees the same text.
std::vector<char> cp1251_text() {
    std::vector<char> text(TEXT_SIZE);
    std::uint32_t seed = 12345;
    std::size_t i = 0;
    while (i < TEXT_SIZE) {
        seed = seed * 1664525u + 1013904223u;
        const int word = 2 + static_cast<int>(seed >> 28);
        for (int k = 0; k < word && i < TEXT_SIZE; ++k) {
            seed = seed * 1664525u + 1013904223u;
            text[i++] = static_cast<char>(0xC0 + (seed >> 26));  // 0xC0..0xFF, the 64 letters
        }
        if (i < TEXT_SIZE) {
            text[i++] = (seed & 0x700) == 0 ? '\n' : ((seed & 0xF00) == 0x100 ? ',' : ' ');
        }
    }
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double mib_per_second(double seconds) {
    return static_cast<double>(TEXT_SIZE) / (1024.0 * 1024.0) / seconds;
}

double time_tables(const std::vector<char>& source, std::vector<char>& out, const settings_record& s) {
    double best = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        out = source;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < TEXT_SIZE; at += BLOCK_SIZE) {
            const int count = static_cast<int>(std::min<std::size_t>(BLOCK_SIZE, TEXT_SIZE - at));
            translate_block(out.data() + at, count, 1, CODEPAGE_1251, s.current_tables());
        }
        best = std::min(best, seconds_since(start));
    }
    return best;
}

// iconv over the text in pieces of block_size bytes; -1 when it fails.
double time_iconv(const std::vector<char>& source, std::vector<char>& out, std::size_t block_size) {
    iconv_t descriptor = iconv_open("KOI8-R", "CP1251");
    if (descriptor == reinterpret_cast<iconv_t>(-1)) {
        return -1;
    }
    std::vector<char> in_copy = source;
    out.assign(TEXT_SIZE, 0);
    double best = 1e30;
    for (int round = 0; round < ROUNDS && best > 0; ++round) {
        const auto start = std::chrono::steady_clock::now();
        bool failed = false;
        for (std::size_t at = 0; at < TEXT_SIZE && !failed; at += block_size) {
            char* in = in_copy.data() + at;
            char* to = out.data() + at;
            std::size_t in_left = std::min(block_size, TEXT_SIZE - at);
            std::size_t out_left = in_left;
            failed = iconv(descriptor, &in, &in_left, &to, &out_left) == static_cast<std::size_t>(-1) || in_left != 0;
        }
        const double took = seconds_since(start);
        best = failed ? -1 : std::min(best, took);
    }
    iconv_close(descriptor);
    return best;
}

}  // namespace

int main() {
    for (int index = 0; index < CODEPAGE_FILE_COUNT; ++index) {
        const std::string path = std::string(VALTRO_CODEPAGE_DIR) + "/" + codepage_file_names[index];
        if (!load_codepage_file(index, path.c_str())) {
            return 1;
        }
    }
    settings_record s;
    s.to_codepage = CODEPAGE_KOI8;
    build_tables(s);

    const std::vector<char> source = cp1251_text();
    std::vector<char> by_tables;
    std::vector<char> by_iconv;
    const double tables_seconds = time_tables(source, by_tables, s);
    const double iconv_whole_seconds = time_iconv(source, by_iconv, TEXT_SIZE);
    const bool whole_same = by_tables == by_iconv;
    const double iconv_block_seconds = time_iconv(source, by_iconv, BLOCK_SIZE);
    const bool blocks_same = by_tables == by_iconv;
    if (iconv_whole_seconds < 0 || iconv_block_seconds < 0) {
        std::fprintf(stderr, "iconv failed\n");
        return 1;
    }
    std::printf("64 MiB CP 1251 -> KOI-8, best of %d rounds\n", ROUNDS);
    std::printf("  %-34s %8.1f MiB/s\n", "translate_block, 3072-byte blocks:", mib_per_second(tables_seconds));
    std::printf("  %-34s %8.1f MiB/s  ratio %.1f\n", "iconv, one call:", mib_per_second(iconv_whole_seconds),
                iconv_whole_seconds / tables_seconds);
    std::printf("  %-34s %8.1f MiB/s  ratio %.1f\n", "iconv, 3072-byte blocks:", mib_per_second(iconv_block_seconds),
                iconv_block_seconds / tables_seconds);
    std::printf("  %-34s %s\n", "same output as iconv:", whole_same && blocks_same ? "yes" : "NO");
    return whole_same && blocks_same ? 0 : 1;
}
