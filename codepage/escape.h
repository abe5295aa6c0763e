// Translation of %XX escapes, with the carry of an escape split between
// two receives.
#pragma once

#include <cstdint>

#include "control/settings.h"

enum escape_hold : std::int32_t {
    ESCAPE_NONE = 0,
    ESCAPE_HELD_BYTE = 1,
    ESCAPE_HELD_PERCENT = 2,
    ESCAPE_HELD_PAIR = 3,
};

struct escape_state {
    char* block_start = nullptr;
    std::int32_t block_length = 0;
    std::int32_t state = ESCAPE_NONE;
    std::int32_t held_count = 0;
    char held_char = 0;
};

// Held bytes are written back in front of block_start: the caller leaves
// held_count bytes free there.
void translate_escapes(escape_state& e, bool may_hold, int direction, int codepage, const translation_tables& tables);
void translate_escape_pair(char* position, int direction, int codepage, const translation_tables& tables);
int hex_value(char c);
char hex_char(int value);
bool is_hex_digit(char c);
