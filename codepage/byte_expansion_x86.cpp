// The byte expansion with AVX2, for processors that have it (asked at run
// time, so the build needs no special flags).
//
// Text rich in characters the client's page lacks has one of them every
// ten bytes or so: written entry by entry, every byte's position waits on
// the length of the entry before it. Here 32 bytes at a time are
// translated at once (the shuffle look-up of byte_translation_x86.cpp) and
// kept in a small buffer; a mask tells which of them are lacking or the
// stop byte. The stretches between those are copied from the buffer with
// one 32-byte store each, and only the masked bytes are written by their
// entries. The next 32 bytes never wait on where this stretch ended, so
// the processor overlaps them.
#include "codepage/byte_expansion.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

constexpr int WINDOW = 32;
// What one window may write past its start: every byte its largest entry,
// and a whole store behind the last.
constexpr int WINDOW_REACH = WINDOW * EXPANSION_MAX + WINDOW;

struct upper_rows {
    __m256i row[EXPANSION_UPPER_ROWS];  // each row in both 16-byte lanes
};

__attribute__((target("avx2"))) upper_rows load_rows(const byte_expansion& e) {
    upper_rows r;
    for (int k = 0; k < EXPANSION_UPPER_ROWS; ++k) {
        r.row[k] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(e.upper_rows[k])));
    }
    return r;
}

// The table's bytes for x, whose lower half the table keeps.
__attribute__((target("avx2"))) inline __m256i translated(const upper_rows& r, __m256i x) {
    const __m256i step = _mm256_set1_epi8(EXPANSION_ROW_BYTES);
    __m256i y = _mm256_adds_epu8(_mm256_xor_si256(x, _mm256_set1_epi8(static_cast<char>(0x80))),
                                 _mm256_set1_epi8(0x70));
    __m256i upper = _mm256_shuffle_epi8(r.row[0], y);
#pragma GCC unroll 8
    for (int k = 1; k < EXPANSION_UPPER_ROWS; ++k) {
        y = _mm256_sub_epi8(y, step);
        upper = _mm256_xor_si256(upper, _mm256_shuffle_epi8(r.row[k], y));
    }
    // Where bit 7 is clear the upper half looked up nothing: keep x.
    return _mm256_blendv_epi8(x, upper, x);
}

// Bit i set where byte i is one the table can only make ASCII (a lacking
// character: its entry is not the translated byte) or the stop byte.
__attribute__((target("avx2"))) inline std::uint32_t marked(__m256i x, __m256i t, __m256i stop, bool has_stop) {
    const auto lacking = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(t, x)));
    const auto stops = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, stop)));
    return lacking | (has_stop ? stops : 0);
}

inline int put_entry(const byte_expansion& e, unsigned char byte, char* to) {
    const std::uint64_t entry = e.entries[byte];
    std::memcpy(to, &entry, EXPANSION_ENTRY);
    if constexpr (std::endian::native == std::endian::little) return static_cast<int>(entry >> 56);
    return static_cast<int>(entry & 0xFF);
}

__attribute__((target("avx2"))) inline void copy_window_part(const unsigned char* window, int from, char* to) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + from)));
}

__attribute__((target("avx2"))) conversion_result expand_avx2(const byte_expansion& e, const unsigned char* in,
                                                              int count, char* out, int room, int stop) {
    const upper_rows r = load_rows(e);
    const bool has_stop = stop >= 0 && stop <= 0xFF;
    const __m256i stop_bytes = _mm256_set1_epi8(static_cast<char>(has_stop ? stop : 0));
    // The translated window, and room behind it for a store from any of
    // its bytes.
    alignas(WINDOW) unsigned char window[2 * WINDOW] = {};
    char* to = out;
    char* const end = out + room;
    int i = 0;
    for (; i + WINDOW <= count && end - to >= WINDOW_REACH; i += WINDOW) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m256i t = translated(r, x);
        std::uint32_t mask = marked(x, t, stop_bytes, has_stop);
        if (mask == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), t);
            to += WINDOW;
            continue;
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(window), t);
        int from = 0;
        for (; mask != 0; mask &= mask - 1) {
            const int at = std::countr_zero(mask);
            copy_window_part(window, from, to);
            to += at - from;
            const unsigned char byte = in[i + at];
            if (has_stop && byte == stop) return {i + at, static_cast<int>(to - out)};
            to += put_entry(e, byte, to);
            from = at + 1;
        }
        copy_window_part(window, from, to);
        to += WINDOW - from;
    }
    const int written = static_cast<int>(to - out);
    const conversion_result rest = expand_bytes_portable(e, in + i, count - i, to, room - written, stop);
    return {i + rest.consumed, written + rest.produced};
}

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace

expansion_writer vector_expansion_writer() { return has_avx2() ? expand_avx2 : nullptr; }

#else

expansion_writer vector_expansion_writer() { return nullptr; }

#endif
