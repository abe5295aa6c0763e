// UTF-8 conversions fed chunk by chunk with fuzzed output room, checked
// against one call over the whole stream, in both directions. Input: a
// selector byte (page, lacking mode, direction), a count k, k pairs of
// chunk length and output room used in turn, then the stream.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "codepage/utf8_conversion.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

constexpr int fuzz_pages[] = {CODEPAGE_KOI8, CODEPAGE_1251, CODEPAGE_ISO88595, CODEPAGE_866};

const unicode_page& page_of(int index) {
    static const std::array<unicode_page, 4> pages = [] {
        std::array<unicode_page, 4> built{};
        for (int k = 0; k < 4; ++k) make_unicode_page(iconv_unicode_maps[fuzz_pages[k]], built[k]);
        return built;
    }();
    return pages[static_cast<std::size_t>(index)];
}

struct piece {
    int length;
    int room;
};

struct fuzz_input {
    const unicode_page* page;
    lacking_mode mode;
    bool from_utf8;
    std::vector<piece> pieces;
    std::string stream;
};

fuzz_input read_input(const std::uint8_t* data, std::size_t size) {
    fuzz_input input{&page_of(data[0] & 3), static_cast<lacking_mode>((data[0] >> 2) % 3), (data[0] & 0x20) == 0, {}, {}};
    std::size_t at = 1;
    const std::size_t count = at < size ? data[at++] % 16 : 0;
    for (std::size_t i = 0; i < count && at + 1 < size; ++i, at += 2) {
        input.pieces.push_back({1 + data[at] % 32, 1 + data[at + 1] % 24});
    }
    if (input.pieces.empty()) input.pieces.push_back({7, 16});
    input.stream.assign(reinterpret_cast<const char*>(data) + at, size - at);
    return input;
}

// One call's worth, checked for its bounds; appends what it wrote.
conversion_result convert(const fuzz_input& input, utf8_state& u, const char* in, int count, int room,
                          std::string& out) {
    std::vector<char> buffer(static_cast<std::size_t>(room));
    const conversion_result r = input.from_utf8
                                    ? utf8_to_page(u, in, count, buffer.data(), room, *input.page, input.mode)
                                    : page_to_utf8(in, count, buffer.data(), room, *input.page);
    check(r.consumed >= 0 && r.consumed <= count && r.produced >= 0 && r.produced <= room);
    out.append(buffer.data(), static_cast<std::size_t>(r.produced));
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const fuzz_input input = read_input(data, size);
    const int total = static_cast<int>(input.stream.size());

    utf8_state whole_state;
    std::string whole;
    const int whole_room = total * LACKING_TEXT_MAX + 1;
    check(convert(input, whole_state, input.stream.data(), total, whole_room, whole).consumed == total);
    char end[1];
    whole.append(end, static_cast<std::size_t>(utf8_finish(whole_state, end, 1)));

    utf8_state u;
    std::string pieces;
    std::size_t next = 0;
    for (int at = 0; at < total;) {
        const piece p = input.pieces[next++ % input.pieces.size()];
        const int length = std::min(p.length, total - at);
        // Room for the longest output of one character, so each call moves.
        const int room = std::max(p.room, LACKING_TEXT_MAX);
        const conversion_result r = convert(input, u, input.stream.data() + at, length, room, pieces);
        check(r.consumed > 0 || r.produced > 0);
        at += r.consumed;
    }
    pieces.append(end, static_cast<std::size_t>(utf8_finish(u, end, 1)));
    check(pieces == whole);
    return 0;
}
