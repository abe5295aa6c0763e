// Translation of %XX escapes, with the carry of an escape split between
// two receives.
#pragma once

#include <cstdint>

#include "codepage/translation_tables.h"

enum escape_hold : std::int32_t {
    ESCAPE_NONE = 0,
    ESCAPE_HELD_BYTE = 1,
    ESCAPE_HELD_PERCENT = 2,
    ESCAPE_HELD_PAIR = 3,
    // The start of a run of escapes that may be one UTF-8 character,
    // held whole in held_run.
    ESCAPE_HELD_RUN = 4,
};

// The longest start of a UTF-8 run of escapes that is not yet one
// character: three escapes and the percent sign and first digit of a fourth.
constexpr int ESCAPE_RUN_MAX_HELD = 11;
constexpr int ESCAPE_MAX_HELD = ESCAPE_RUN_MAX_HELD;

struct escape_state {
    char* block_start = nullptr;
    std::int32_t block_length = 0;
    std::int32_t state = ESCAPE_NONE;
    std::int32_t held_count = 0;
    char held_char = 0;
    char held_run[ESCAPE_RUN_MAX_HELD] = {};  // ESCAPE_HELD_RUN: the held bytes, held_count of them
    // The same with each whole escape translated: what goes out when the
    // text ends before the run does.
    char held_run_translated[ESCAPE_RUN_MAX_HELD] = {};
};

// Held bytes are written back in front of block_start: the caller leaves
// held_count bytes free there. In responses a run of escapes that forms
// a multi-byte UTF-8 character is left as it is (the client sends it back
// so); the start of such a run at the block's end is held when may_hold.
void translate_escapes(escape_state& e, bool may_hold, int direction, int codepage, const translation_tables& tables);
// Ends a counted response while bytes are held: writes the held bytes to
// out (at most ESCAPE_MAX_HELD of them; a held run with its whole escapes
// translated one by one, anything else as it is), clears the carry and
// returns how many were written.
int take_held_bytes(escape_state& e, char* out);
void translate_escape_pair(char* position, int direction, int codepage, const translation_tables& tables);
// 0..15 for a hex digit, -1 for any other byte.
int hex_value(char c);
// The upper-case digit of the low four bits.
char hex_char(int value);
bool is_hex_digit(char c);
// The length of the run of %XX escapes at p (p[0] is '%') that forms one
// multi-byte UTF-8 character; 0 when it forms none, and -1 when what
// there is up to end begins one.
int utf8_escape_run(const char* p, const char* end);
