// The portable byte translation and the choice of the fastest method.
#include "codepage/byte_translation.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t WORD_BYTES = sizeof(std::uint64_t);

// Eight look-ups gathered into one little-endian word, swapped where the
// machine is big-endian so each result is stored where its byte was.
// The bytes are read one by one: taking them out of a loaded word costs
// two more instructions a byte, which measured slower than the loads.
std::uint64_t translate_word(const unsigned char* b, const std::uint8_t* t) {
    const std::uint64_t word = std::uint64_t{t[b[0]]} | std::uint64_t{t[b[1]]} << 8 |
                               std::uint64_t{t[b[2]]} << 16 | std::uint64_t{t[b[3]]} << 24 |
                               std::uint64_t{t[b[4]]} << 32 | std::uint64_t{t[b[5]]} << 40 |
                               std::uint64_t{t[b[6]]} << 48 | std::uint64_t{t[b[7]]} << 56;
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(word);
    return word;
}

bool always_usable() { return true; }

std::vector<translation_method> all_methods() {
    std::vector<translation_method> methods{{"portable", always_usable, translate_bytes_portable}};
    for (const translation_method& m : x86_translation_methods()) methods.push_back(m);
    return methods;
}

byte_translator fastest_translator() {
    byte_translator fastest = translate_bytes_portable;
    for (const translation_method& m : translation_methods()) {
        if (m.usable()) fastest = m.translate;
    }
    return fastest;
}

}  // namespace

void translate_bytes_portable(unsigned char* bytes, std::size_t count, const byte_table& table) {
    const std::uint8_t* t = table.data();
    std::size_t i = 0;
    // Both words are looked up before either is stored, so sixteen
    // look-ups overlap; one store per eight bytes.
    for (; i + 2 * WORD_BYTES <= count; i += 2 * WORD_BYTES) {
        const std::uint64_t first = translate_word(bytes + i, t);
        const std::uint64_t second = translate_word(bytes + i + WORD_BYTES, t);
        std::memcpy(bytes + i, &first, WORD_BYTES);
        std::memcpy(bytes + i + WORD_BYTES, &second, WORD_BYTES);
    }
    for (; i < count; ++i) {
        bytes[i] = t[bytes[i]];
    }
}

std::span<const translation_method> translation_methods() {
    static const std::vector<translation_method> methods = all_methods();
    return methods;
}

void translate_bytes(unsigned char* bytes, std::size_t count, const byte_table& table) {
    // Chosen on first use; after that the per-block cost is one load.
    static const byte_translator chosen = fastest_translator();
    chosen(bytes, count, table);
}
