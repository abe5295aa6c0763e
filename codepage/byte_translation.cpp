// The portable byte translation and the choice of the fastest method.
#include "codepage/byte_translation.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t WORD_BYTES = sizeof(std::uint64_t);

// Byte by byte, each byte's look-up put back at the place it came from,
// so the result does not depend on the byte order of the word.
// Written out because a loop over the shifts is left rolled at -O2.
std::uint64_t translate_word(std::uint64_t in, const std::uint8_t* t) {
    return std::uint64_t{t[in & 0xFF]} | std::uint64_t{t[(in >> 8) & 0xFF]} << 8 |
           std::uint64_t{t[(in >> 16) & 0xFF]} << 16 | std::uint64_t{t[(in >> 24) & 0xFF]} << 24 |
           std::uint64_t{t[(in >> 32) & 0xFF]} << 32 | std::uint64_t{t[(in >> 40) & 0xFF]} << 40 |
           std::uint64_t{t[(in >> 48) & 0xFF]} << 48 | std::uint64_t{t[in >> 56]} << 56;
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
    // Two words are read before either is written, so the look-ups of
    // sixteen bytes overlap; one load and one store per word.
    for (; i + 2 * WORD_BYTES <= count; i += 2 * WORD_BYTES) {
        std::uint64_t first;
        std::uint64_t second;
        std::memcpy(&first, bytes + i, WORD_BYTES);
        std::memcpy(&second, bytes + i + WORD_BYTES, WORD_BYTES);
        first = translate_word(first, t);
        second = translate_word(second, t);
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
