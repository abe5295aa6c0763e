// One table look-up per byte, in place: a portable version and, where the
// processor has them, vector versions that give the same bytes faster.
#pragma once

#include <cstddef>
#include <span>

#include "codepage/translation_tables.h"

using byte_translator = void (*)(unsigned char* bytes, std::size_t count, const byte_table& table);

struct translation_method {
    const char* name;
    bool (*usable)();  // whether this processor runs it
    byte_translator translate;
};

// The portable version first, then the vector versions built for this
// processor family, slowest to fastest.
std::span<const translation_method> translation_methods();

// Through the fastest usable method, chosen once.
void translate_bytes(unsigned char* bytes, std::size_t count, const byte_table& table);

void translate_bytes_portable(unsigned char* bytes, std::size_t count, const byte_table& table);

// The x86 shuffle versions; empty where the build is not for x86.
std::span<const translation_method> x86_translation_methods();
