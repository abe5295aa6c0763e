// The byte expansion of single-byte text rich in characters the client's
// page lacks (CP 1251 « » — № to KOI-8, written as references), one byte
// after another against the vector version. Each walks the text as the
// converting path does, up to every '<'; its output is compared with the
// portable one's before its time counts.
#include <iconv.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "codepage/byte_expansion.h"
#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "control/settings.h"

namespace {

constexpr int ROUNDS = 20;  // the best round counts
constexpr int LINES = 40000;
constexpr int BLOCK_ROOM = 65536;
// Markup text outside tags stops at each '<'.
constexpr int STOP = '<';

std::string cp1251(const std::string& utf8) {
    iconv_t d = iconv_open("CP1251", "UTF-8");
    if (d == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out(utf8.size(), '\0');
    char* in = const_cast<char*>(utf8.data());
    char* to = out.data();
    std::size_t in_left = utf8.size(), out_left = out.size();
    const bool failed = iconv(d, &in, &in_left, &to, &out_left) == static_cast<std::size_t>(-1);
    iconv_close(d);
    if (failed) return {};
    out.resize(out.size() - out_left);
    return out;
}

std::string quote_text() {
    const std::string line = "«Трамваю — да!» сказал он, и № 5 поехал «быстрее», чем «вчера» — вот и всё.";
    std::string page;
    for (int i = 0; i < LINES; ++i) page += "<p title=\"" + line + "\">" + line + "</p>\n";
    return cp1251(page);
}

// The whole text through one writer, in output blocks, stopping at each
// '<' and taking it as one byte, as the converting path does. out keeps
// its room from round to round, so only the expansion is timed.
void expand_all(expansion_writer write, const byte_expansion& e, const std::string& text, std::vector<char>& block,
                std::string& out) {
    out.clear();
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const int count = static_cast<int>(text.size());
    int at = 0, used = 0;
    while (at < count) {
        const conversion_result r = write(e, in + at, count - at, block.data() + used, BLOCK_ROOM - used, STOP);
        at += r.consumed;
        used += r.produced;
        if (at < count && in[at] == '<' && used < BLOCK_ROOM) {
            block[static_cast<std::size_t>(used++)] = '<';
            ++at;
        } else if (r.consumed == 0 || used == BLOCK_ROOM) {
            out.append(block.data(), static_cast<std::size_t>(used));
            used = 0;
        }
    }
    out.append(block.data(), static_cast<std::size_t>(used));
}

double seconds_of(expansion_writer write, const byte_expansion& e, const std::string& text) {
    std::vector<char> block(BLOCK_ROOM + EXPANSION_ENTRY);
    std::string out;
    expand_all(write, e, text, block, out);
    double best = 1e30;
    for (int round = 0; round < ROUNDS; ++round) {
        const auto start = std::chrono::steady_clock::now();
        expand_all(write, e, text, block, out);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (out.empty()) return -1;
    }
    return best;
}

bool load_files() {
    for (int index = 0; index < CODEPAGE_FILE_COUNT; ++index) {
        const std::string path = std::string(VALTRO_CODEPAGE_DIR) + "/" + codepage_file_names[index];
        if (!load_codepage_file(index, path.c_str())) return false;
    }
    // The references are made from every page's mapping.
    return build_unicode_pages(codepage_data);
}

}  // namespace

int main() {
    if (!load_files()) return 1;
    settings_record s;
    s.to_codepage = CODEPAGE_KOI8;
    build_tables(s);
    static byte_expansion e;
    const std::string text = quote_text();
    if (text.empty() || !make_byte_expansion(e, CODEPAGE_1251, s.current_tables()->response_tables[CODEPAGE_1251],
                                             LACKING_ENTITY)) {
        std::fprintf(stderr, "no text or no expansion\n");
        return 1;
    }
    const expansion_writer vector = vector_expansion_writer();
    std::vector<char> block(BLOCK_ROOM + EXPANSION_ENTRY);
    std::string expected, got;
    expand_all(expand_bytes_portable, e, text, block, expected);
    const double portable = seconds_of(expand_bytes_portable, e, text);
    const double mib = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    std::printf("%.1f MiB of CP 1251 text with « » — № to KOI-8 references (%.1f MiB out)\n", mib,
                static_cast<double>(expected.size()) / (1024.0 * 1024.0));
    std::printf("  %-10s %8.0f MiB/s of text\n", "portable", mib / portable);
    if (vector == nullptr) {
        std::printf("  %-10s not on this processor\n", "avx2");
        return 0;
    }
    expand_all(vector, e, text, block, got);
    if (got != expected) {
        std::printf("  avx2       OUTPUT DIFFERS FROM THE PORTABLE ONE\n");
        return 1;
    }
    const double fast = seconds_of(vector, e, text);
    std::printf("  %-10s %8.0f MiB/s of text  %5.2fx portable\n", "avx2", mib / fast, portable / fast);
    return 0;
}
