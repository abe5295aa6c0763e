// Byte translation with SSSE3 and AVX2 shuffles, for processors that have
// them (asked at run time, so the build needs no special flags).
//
// A shuffle looks up sixteen bytes at once in a 16-entry row, using an
// index byte's low four bits, and gives 0 where the index has bit 7 set.
// The 256-entry table is sixteen rows. For row k of a half, the index
// x + (0x70 - 16k), saturated, keeps the low nibble and has bit 7 clear
// exactly when the byte's row is k or below. Each row is stored XORed
// with the next one of its half, so XORing the looked-up bytes of every
// row from the byte's own up to the half's last leaves just its own row's
// entry. The upper half works on x ^ 0x80 the same way. Per sixteen
// bytes that is sixteen shuffles, one saturated add or one subtraction and
// one XOR each; nothing depends on the bytes' values.
//
// Most tables leave bytes 0..127 as they are (every Cyrillic page keeps
// ASCII); for those only the upper half is looked up and the lower bytes
// are kept, which halves the work.
#include "codepage/byte_translation.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr int ROWS = 16;
constexpr int HALF_ROWS = ROWS / 2;
constexpr int ROW_BYTES = 16;
constexpr std::size_t HALF_BYTES = 128;
constexpr std::size_t LINE_BYTES = 64;
// Far enough ahead to cover memory's latency at this loop's speed, near
// enough that the line is still cached when the loop gets there.
constexpr std::size_t PREFETCH_DISTANCE = 1024;

// The vector loops go a cache line at a time and ask for a later line
// first: on a block larger than the caches the shuffles otherwise wait on
// memory line by line (on 64 MiB this was a third slower). Prefetching
// past the block's end is harmless; it never faults.
inline void ask_for_line_ahead(const unsigned char* line) { __builtin_prefetch(line + PREFETCH_DISTANCE, 1); }

constexpr std::array<std::uint8_t, HALF_BYTES> identity_half = [] {
    std::array<std::uint8_t, HALF_BYTES> bytes{};
    for (std::size_t b = 0; b < HALF_BYTES; ++b) bytes[b] = static_cast<std::uint8_t>(b);
    return bytes;
}();

bool lower_half_kept(const byte_table& table) {
    return std::memcmp(table.data(), identity_half.data(), HALF_BYTES) == 0;
}

// Row k XOR row k + 1 of the same half; a half's last row as it is.
__attribute__((target("ssse3"))) __m128i chained_row(const byte_table& table, int k) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data() + k * ROW_BYTES));
    if (k % HALF_ROWS == HALF_ROWS - 1) return row;
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table.data() + (k + 1) * ROW_BYTES));
    return _mm_xor_si128(row, next);
}

// The loops over rows are unrolled so the rows stay in registers.
#define UNROLL_ROWS _Pragma("GCC unroll 8")

// --- SSSE3, sixteen bytes at a time ---------------------------------

struct ssse3_rows {
    __m128i row[ROWS];
};

__attribute__((target("ssse3"))) ssse3_rows ssse3_prepare(const byte_table& table) {
    ssse3_rows r;
    UNROLL_ROWS for (int k = 0; k < ROWS; ++k) r.row[k] = chained_row(table, k);
    return r;
}

// The looked-up bytes of one half; 0 for the bytes of the other half.
// index is the bytes of this half as 0..127 and the others as 128..255.
__attribute__((target("ssse3"))) __m128i ssse3_half(const __m128i* rows, __m128i index) {
    const __m128i step = _mm_set1_epi8(ROW_BYTES);
    __m128i y = _mm_adds_epu8(index, _mm_set1_epi8(0x70));
    __m128i out = _mm_shuffle_epi8(rows[0], y);
    UNROLL_ROWS for (int k = 1; k < HALF_ROWS; ++k) {
        // Saturated at 255 stays at 128 or more over the seven steps.
        y = _mm_sub_epi8(y, step);
        out = _mm_xor_si128(out, _mm_shuffle_epi8(rows[k], y));
    }
    return out;
}

__attribute__((target("ssse3"))) __m128i ssse3_upper_half(const ssse3_rows& r, __m128i x) {
    return ssse3_half(r.row + HALF_ROWS, _mm_xor_si128(x, _mm_set1_epi8(static_cast<char>(0x80))));
}

__attribute__((target("ssse3"))) inline void ssse3_upper_only_at(unsigned char* bytes, const ssse3_rows& r) {
    auto* at = reinterpret_cast<__m128i*>(bytes);
    const __m128i x = _mm_loadu_si128(at);
    const __m128i lower = _mm_andnot_si128(_mm_cmplt_epi8(x, _mm_setzero_si128()), x);
    _mm_storeu_si128(at, _mm_or_si128(ssse3_upper_half(r, x), lower));
}

__attribute__((target("ssse3"))) inline void ssse3_both_halves_at(unsigned char* bytes, const ssse3_rows& r) {
    auto* at = reinterpret_cast<__m128i*>(bytes);
    const __m128i x = _mm_loadu_si128(at);
    _mm_storeu_si128(at, _mm_xor_si128(ssse3_upper_half(r, x), ssse3_half(r.row, x)));
}

// Returns how many bytes it translated, a multiple of sixteen.
template <bool UPPER_ONLY>
__attribute__((target("ssse3"))) std::size_t ssse3_lines(unsigned char* bytes, std::size_t count,
                                                         const ssse3_rows& r) {
    std::size_t i = 0;
    for (; i + LINE_BYTES <= count; i += LINE_BYTES) {
        ask_for_line_ahead(bytes + i);
        for (std::size_t k = 0; k < LINE_BYTES; k += ROW_BYTES) {
            UPPER_ONLY ? ssse3_upper_only_at(bytes + i + k, r) : ssse3_both_halves_at(bytes + i + k, r);
        }
    }
    for (; i + ROW_BYTES <= count; i += ROW_BYTES) {
        UPPER_ONLY ? ssse3_upper_only_at(bytes + i, r) : ssse3_both_halves_at(bytes + i, r);
    }
    return i;
}

__attribute__((target("ssse3"))) void ssse3_translate(unsigned char* bytes, std::size_t count,
                                                      const byte_table& table) {
    const ssse3_rows r = ssse3_prepare(table);
    const std::size_t done =
        lower_half_kept(table) ? ssse3_lines<true>(bytes, count, r) : ssse3_lines<false>(bytes, count, r);
    translate_bytes_portable(bytes + done, count - done, table);
}

// --- AVX2, thirty-two bytes at a time -------------------------------

constexpr std::size_t AVX2_BYTES = sizeof(__m256i);

struct avx2_rows {
    __m256i row[ROWS];  // each row in both 16-byte lanes
};

__attribute__((target("avx2"))) avx2_rows avx2_prepare(const byte_table& table) {
    avx2_rows r;
    UNROLL_ROWS for (int k = 0; k < ROWS; ++k) r.row[k] = _mm256_broadcastsi128_si256(chained_row(table, k));
    return r;
}

__attribute__((target("avx2"))) __m256i avx2_half(const __m256i* rows, __m256i index) {
    const __m256i step = _mm256_set1_epi8(ROW_BYTES);
    __m256i y = _mm256_adds_epu8(index, _mm256_set1_epi8(0x70));
    __m256i out = _mm256_shuffle_epi8(rows[0], y);
    UNROLL_ROWS for (int k = 1; k < HALF_ROWS; ++k) {
        y = _mm256_sub_epi8(y, step);
        out = _mm256_xor_si256(out, _mm256_shuffle_epi8(rows[k], y));
    }
    return out;
}

__attribute__((target("avx2"))) __m256i avx2_upper_half(const avx2_rows& r, __m256i x) {
    return avx2_half(r.row + HALF_ROWS, _mm256_xor_si256(x, _mm256_set1_epi8(static_cast<char>(0x80))));
}

__attribute__((target("avx2"))) inline void avx2_upper_only_at(unsigned char* bytes, const avx2_rows& r) {
    auto* at = reinterpret_cast<__m256i*>(bytes);
    const __m256i x = _mm256_loadu_si256(at);
    // Where bit 7 is clear the upper half looked up nothing: keep x.
    _mm256_storeu_si256(at, _mm256_blendv_epi8(x, avx2_upper_half(r, x), x));
}

__attribute__((target("avx2"))) inline void avx2_both_halves_at(unsigned char* bytes, const avx2_rows& r) {
    auto* at = reinterpret_cast<__m256i*>(bytes);
    const __m256i x = _mm256_loadu_si256(at);
    _mm256_storeu_si256(at, _mm256_xor_si256(avx2_upper_half(r, x), avx2_half(r.row, x)));
}

// Returns how many bytes it translated, a multiple of thirty-two.
template <bool UPPER_ONLY>
__attribute__((target("avx2"))) std::size_t avx2_lines(unsigned char* bytes, std::size_t count,
                                                       const avx2_rows& r) {
    std::size_t i = 0;
    for (; i + LINE_BYTES <= count; i += LINE_BYTES) {
        ask_for_line_ahead(bytes + i);
        UNROLL_ROWS for (std::size_t k = 0; k < LINE_BYTES; k += AVX2_BYTES) {
            UPPER_ONLY ? avx2_upper_only_at(bytes + i + k, r) : avx2_both_halves_at(bytes + i + k, r);
        }
    }
    for (; i + AVX2_BYTES <= count; i += AVX2_BYTES) {
        UPPER_ONLY ? avx2_upper_only_at(bytes + i, r) : avx2_both_halves_at(bytes + i, r);
    }
    return i;
}

__attribute__((target("avx2"))) void avx2_translate(unsigned char* bytes, std::size_t count,
                                                    const byte_table& table) {
    const avx2_rows r = avx2_prepare(table);
    const std::size_t done =
        lower_half_kept(table) ? avx2_lines<true>(bytes, count, r) : avx2_lines<false>(bytes, count, r);
    translate_bytes_portable(bytes + done, count - done, table);
}

bool has_ssse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

constexpr translation_method x86_methods[] = {
    {"ssse3", has_ssse3, ssse3_translate},
    {"avx2", has_avx2, avx2_translate},
};

}  // namespace

std::span<const translation_method> x86_translation_methods() { return x86_methods; }

#else

std::span<const translation_method> x86_translation_methods() { return {}; }

#endif
