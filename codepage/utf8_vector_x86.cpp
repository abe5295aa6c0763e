// The vector paths with SSSE3 shuffles (asked at run time, so the build
// needs no special flags).
//
// Both directions work on index bytes (unicode_pages.h): ASCII stands for
// itself, and a two-byte character with lead D0, D1 or C2 becomes one
// index byte by a mask and one bit from its lead, so a block turns into
// index bytes without a look-up per byte, and one byte table (the fast
// whole-block translate_bytes) turns index bytes into the page's bytes or
// the page's bytes into index bytes.
#include "codepage/utf8_vector.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "codepage/byte_translation.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

namespace {

using byte_row = std::array<std::uint8_t, 16>;
constexpr std::uint8_t SHUFFLE_ZERO = 0x80;  // a shuffle index that gives 0

constexpr std::array<std::uint8_t, 256> bit_counts = [] {
    std::array<std::uint8_t, 256> counts{};
    for (int m = 0; m < 256; ++m) counts[m] = static_cast<std::uint8_t>(__builtin_popcount(m));
    return counts;
}();

// For the set bits of m, the positions of those bytes, packed to the front.
constexpr std::array<byte_row, 256> compact_rows = [] {
    std::array<byte_row, 256> rows{};
    for (int m = 0; m < 256; ++m) {
        rows[m].fill(SHUFFLE_ZERO);
        int at = 0;
        for (int b = 0; b < 8; ++b) {
            if ((m >> b & 1) != 0) rows[m][at++] = static_cast<std::uint8_t>(b);
        }
    }
    return rows;
}();

// Over eight (lead, second) pairs: both bytes where bit j of m marks a
// two-byte form, else only the second.
constexpr std::array<byte_row, 256> expand_rows = [] {
    std::array<byte_row, 256> rows{};
    for (int m = 0; m < 256; ++m) {
        rows[m].fill(SHUFFLE_ZERO);
        int at = 0;
        for (int j = 0; j < 8; ++j) {
            if ((m >> j & 1) != 0) rows[m][at++] = static_cast<std::uint8_t>(2 * j);
            rows[m][at++] = static_cast<std::uint8_t>(2 * j + 1);
        }
    }
    return rows;
}();

constexpr byte_row bit_of_low_three = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};

__m128i bytes_of(std::uint8_t value) { return _mm_set1_epi8(static_cast<char>(value)); }

// Whether the page has the characters of index bytes 0x80 + (bits 0..6
// of index): all ones in those bytes where it does.
__attribute__((target("ssse3"))) __m128i present_characters(__m128i index, __m128i present) {
    const __m128i row = _mm_shuffle_epi8(present, _mm_and_si128(_mm_srli_epi16(index, 3), bytes_of(0x0F)));
    const __m128i bit = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bit_of_low_three.data())),
                                         _mm_and_si128(index, bytes_of(7)));
    return _mm_cmpeq_epi8(_mm_and_si128(row, bit), bit);
}

// The bytes of x marked in keep, packed into out; writes sixteen bytes.
__attribute__((target("ssse3"))) int compact(__m128i x, unsigned keep, unsigned char* out) {
    const unsigned low = keep & 0xFF;
    const unsigned high = keep >> 8 & 0xFF;
    const __m128i low_row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(compact_rows[low].data()));
    const __m128i high_row = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(compact_rows[high].data()));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(x, low_row));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + bit_counts[low]),
                     _mm_shuffle_epi8(_mm_srli_si128(x, 8), high_row));
    return bit_counts[low] + bit_counts[high];
}

__attribute__((target("ssse3"))) __m128i lead_bytes(__m128i v) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, bytes_of(0xC1)), _mm_cmplt_epi8(v, bytes_of(0xE0)));
}

// The lead bytes whose sequence has an index: D0 80..BF, D1 80..9F and
// C2 A0..BF, next holding the byte after each.
__attribute__((target("ssse3"))) __m128i indexed_leads(__m128i v, __m128i next) {
    const __m128i next_high = _mm_cmpgt_epi8(next, bytes_of(0x9F));  // A0..BF, or no continuation
    const __m128i d1 = _mm_andnot_si128(next_high, _mm_cmpeq_epi8(v, bytes_of(0xD1)));
    const __m128i c2 = _mm_and_si128(next_high, _mm_cmpeq_epi8(v, bytes_of(0xC2)));
    const __m128i next_cont = _mm_cmplt_epi8(next, bytes_of(0xC0));
    return _mm_and_si128(next_cont, _mm_or_si128(_mm_cmpeq_epi8(v, bytes_of(0xD0)), _mm_or_si128(d1, c2)));
}

struct block_result {
    int taken;     // input bytes: the whole block, or those before the first it cannot take
    int produced;  // index bytes written
};

// One block of ASCII and characters with an index that the page has into
// index bytes at out, each character at its lead byte (its continuation
// may be the next block's first byte, carry says so). A block that holds
// anything else gives the characters before it. Every whole block is
// sixteen bytes further on, so the loads of the next do not wait for this.
__attribute__((target("ssse3"))) block_result index_block(const unsigned char* in, __m128i present,
                                                          unsigned& carry, unsigned char* out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 1));
    const __m128i lead = lead_bytes(v);
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    const unsigned leads = static_cast<unsigned>(_mm_movemask_epi8(lead));
    const unsigned conts = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, bytes_of(0xC0))));
    // The continuation, with bit 6 set after D1 and C2.
    const __m128i after_d0 = _mm_cmpeq_epi8(v, bytes_of(0xD0));
    const __m128i index_of_lead = _mm_or_si128(next, _mm_andnot_si128(after_d0, bytes_of(0x40)));
    const __m128i good = _mm_and_si128(indexed_leads(v, next), present_characters(index_of_lead, present));
    // Bytes that are neither ASCII, nor a good lead, nor its continuation;
    // a good lead's continuation is never the first of them.
    const unsigned expected_conts = (leads << 1 | carry) & 0xFFFF;
    const unsigned bad = (high & ~(leads | conts)) | (conts ^ expected_conts) |
                         (leads & ~static_cast<unsigned>(_mm_movemask_epi8(good)));
    const __m128i index = _mm_or_si128(_mm_and_si128(lead, index_of_lead), _mm_andnot_si128(lead, v));
    if (bad == 0) {
        carry = leads >> 15;
        return {UTF8_BLOCK, compact(index, ~conts & 0xFFFF, out)};
    }
    const int taken = std::countr_zero(bad);
    carry = 0;
    return {taken, compact(index, ~conts & ((1u << taken) - 1), out)};
}

// Sixteen index bytes as UTF-8 at out; writes up to 32 bytes.
__attribute__((target("ssse3"))) int expand_indices(__m128i x, unsigned char* out) {
    const unsigned two = static_cast<unsigned>(_mm_movemask_epi8(x));
    const __m128i has_index = _mm_cmplt_epi8(x, _mm_setzero_si128());
    // D0 for 80..BF, D1 for C0..DF, C2 for E0..FE; the continuation is
    // 80 and the low six bits in each case.
    const __m128i after_d1 = _mm_and_si128(has_index, _mm_cmpgt_epi8(x, bytes_of(0xDF)));
    const __m128i d0_d1 = _mm_or_si128(bytes_of(0xD0), _mm_and_si128(_mm_srli_epi16(x, 6), bytes_of(1)));
    const __m128i lead = _mm_or_si128(_mm_and_si128(after_d1, bytes_of(0xC2)), _mm_andnot_si128(after_d1, d0_d1));
    const __m128i continuation = _mm_or_si128(bytes_of(0x80), _mm_and_si128(x, bytes_of(0x3F)));
    const __m128i second = _mm_or_si128(_mm_and_si128(has_index, continuation), _mm_andnot_si128(has_index, x));
    const __m128i low = _mm_unpacklo_epi8(lead, second);
    const __m128i high = _mm_unpackhi_epi8(lead, second);
    const unsigned low_two = two & 0xFF;
    const unsigned high_two = two >> 8;
    const __m128i low_row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(expand_rows[low_two].data()));
    const __m128i high_row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(expand_rows[high_two].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(low, low_row));
    const int first = 8 + bit_counts[low_two];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + first), _mm_shuffle_epi8(high, high_row));
    return first + 8 + bit_counts[high_two];
}

// Sixteen bytes through the page's UTF-8 forms, each stored whole (the
// count in the fourth byte, overwritten by the next); writes up to 49.
int group_by_forms(const unsigned char* in, unsigned char* out, const unicode_page& page) {
    int o = 0;
    for (int j = 0; j < UTF8_BLOCK; ++j) {
        const std::uint32_t form = page.utf8[in[j]];
        std::memcpy(out + o, &form, sizeof form);
        o += static_cast<int>(form >> 24);
    }
    return o;
}

// Index bytes are made a stretch at a time on the stack: small enough for
// a relay thread, long enough that the table's set-up is paid rarely.
constexpr int INDEX_STRETCH = 1024;
constexpr int GROUP_ROOM = 52;  // what group_by_forms may write, rounded up

// Groups of a stretch while the room holds another; the bytes taken.
__attribute__((target("ssse3"))) int stretch_to_utf8(const unsigned char* in, const unsigned char* index, int count,
                                                     unsigned char* out, int room, int& o, const unicode_page& page) {
    int j = 0;
    for (; j < count && room - o >= GROUP_ROOM; j += UTF8_BLOCK) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(index + j));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, bytes_of(VECTOR_NO_INDEX))) != 0) {
            o += group_by_forms(in + j, out + o, page);
        } else {
            o += expand_indices(x, out + o);
        }
    }
    return j;
}

}  // namespace

bool utf8_vector_usable() {
    static const bool usable = [] {
        // Also right when first asked before the library's own start-up ran.
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return usable;
}

__attribute__((target("ssse3"))) conversion_result utf8_to_page_vector(const char* in, int in_count, char* out,
                                                                       int out_room, const unicode_page& page) {
    const auto* from = reinterpret_cast<const unsigned char*>(in);
    auto* to = reinterpret_cast<unsigned char*>(out);
    const __m128i present = _mm_loadu_si128(reinterpret_cast<const __m128i*>(page.index_present.data()));
    unsigned carry = 0;  // the last block's last byte began a character
    int i = 0;
    int o = 0;
    // A block reads one byte past itself.
    while (in_count - i > UTF8_BLOCK && out_room - o >= UTF8_BLOCK) {
        const block_result r = index_block(from + i, present, carry, to + o);
        i += r.taken;
        o += r.produced;
        if (r.taken != UTF8_BLOCK) break;
    }
    translate_bytes(to, static_cast<std::size_t>(o), page.from_index);
    // A character begun in the last block taken ends with the next byte.
    return {i + static_cast<int>(carry), o};
}

conversion_result page_to_utf8_vector(const char* in, int in_count, char* out, int out_room,
                                      const unicode_page& page) {
    const auto* from = reinterpret_cast<const unsigned char*>(in);
    auto* to = reinterpret_cast<unsigned char*>(out);
    unsigned char index[INDEX_STRETCH];
    int i = 0;
    int o = 0;
    while (in_count - i >= UTF8_BLOCK && out_room - o >= GROUP_ROOM) {
        const int count = std::min((in_count - i) / UTF8_BLOCK * UTF8_BLOCK, INDEX_STRETCH);
        std::memcpy(index, from + i, static_cast<std::size_t>(count));
        translate_bytes(index, static_cast<std::size_t>(count), page.to_index);
        i += stretch_to_utf8(from + i, index, count, to, out_room, o, page);
    }
    return {i, o};
}

#else

bool utf8_vector_usable() { return false; }

conversion_result utf8_to_page_vector(const char*, int, char*, int, const unicode_page&) { return {0, 0}; }

conversion_result page_to_utf8_vector(const char*, int, char*, int, const unicode_page&) { return {0, 0}; }

#endif
