// %XX escapes translated through the byte tables, with the carry of an
// escape that a receive split.
#include <cstring>

#include "codepage/codepage.h"
#include "codepage/escape.h"

namespace {

void clear_carry(escape_state& e) {
    e.state = ESCAPE_NONE;
    e.held_count = 0;
}

void hold(escape_state& e, escape_hold state, int count) {
    e.state = state;
    e.held_count = count;
}

// Puts the bytes held from the previous block back in front of this one.
// False when the block was taken in whole and the call has nothing left.
bool put_back_held_bytes(escape_state& e, bool may_hold, int direction, int codepage,
                         const translation_tables& tables) {
    switch (e.state) {
    case ESCAPE_HELD_BYTE:
        // The percent sign went out with the previous block.
        --e.block_start;
        e.block_start[0] = e.held_char;
        e.block_length += 1;
        translate_escape_pair(e.block_start, direction, codepage, tables);
        break;
    case ESCAPE_HELD_PERCENT:
        if (e.block_length == 1 && may_hold) {
            e.held_char = e.block_start[0];
            hold(e, ESCAPE_HELD_PAIR, 2);
            e.block_length = 0;
            return false;
        }
        --e.block_start;
        e.block_start[0] = '%';
        e.block_length += 1;
        break;
    case ESCAPE_HELD_PAIR:
        e.block_start -= 2;
        e.block_start[0] = '%';
        e.block_start[1] = e.held_char;
        e.block_length += 2;
        break;
    case ESCAPE_HELD_RUN:
        e.block_start -= e.held_count;
        std::memcpy(e.block_start, e.held_run, static_cast<std::size_t>(e.held_count));
        e.block_length += e.held_count;
        break;
    default:
        break;
    }
    clear_carry(e);
    return true;
}

// Holds the bytes from p to the block's end whole, to be looked at again
// with the next block; if the text ends first, they go out with each whole
// escape translated, as they would have without the hold.
void hold_run(escape_state& e, const char* p, const char* end, int direction, int codepage,
              const translation_tables& tables) {
    const int count = static_cast<int>(end - p);
    std::memcpy(e.held_run, p, static_cast<std::size_t>(count));
    std::memcpy(e.held_run_translated, p, static_cast<std::size_t>(count));
    for (int i = 0; i + 2 < count; ++i) {
        char* const at = e.held_run_translated + i;
        if (at[0] == '%') translate_escape_pair(at + 1, direction, codepage, tables);
    }
    hold(e, ESCAPE_HELD_RUN, count);
    e.block_length -= count;
}

// In responses: the bytes a UTF-8 run of escapes at p takes (left as they
// are), 0 when p starts none (or the start of one cannot wait), -1 when
// its start was held.
int keep_utf8_run(escape_state& e, char* p, char* end, bool may_hold, int direction, int codepage,
                  const translation_tables& tables) {
    if (direction != 1) return 0;
    const int run = utf8_escape_run(p, end);
    if (run >= 0 || !may_hold) return run < 0 ? 0 : run;
    hold_run(e, p, end, direction, codepage, tables);
    return -1;
}

void scan_escapes(escape_state& e, bool may_hold, int direction, int codepage, const translation_tables& tables) {
    char* const end = e.block_start + e.block_length;
    char* p = e.block_start;
    while (p < end) {
        p = static_cast<char*>(std::memchr(p, '%', static_cast<std::size_t>(end - p)));
        if (p == nullptr) {
            return;
        }
        const auto following = end - p - 1;
        if (following >= 2) {
            const int kept = keep_utf8_run(e, p, end, may_hold, direction, codepage, tables);
            if (kept < 0) return;
            if (kept > 0) {
                p += kept;
                continue;
            }
            translate_escape_pair(p + 1, direction, codepage, tables);
        } else if (may_hold && following == 0) {
            hold(e, ESCAPE_HELD_PERCENT, 1);
            e.block_length -= 1;
            return;
        } else if (may_hold && direction == 1 && is_hex_digit(p[1])) {
            // A response escape's first digit may start a UTF-8 run: the
            // percent sign waits with it.
            hold_run(e, p, end, direction, codepage, tables);
            return;
        } else if (may_hold) {
            // The percent sign stays in the block; only its first digit waits.
            e.held_char = p[1];
            hold(e, ESCAPE_HELD_BYTE, 1);
            e.block_length -= 1;
            return;
        }
        ++p;
    }
}

// The byte of the escape at p, -1 when p holds none, -2 when the block
// ends before it could.
int escape_byte(const char* p, const char* end) {
    for (int i = 0; i < 3; ++i) {
        if (p + i >= end) return -2;
        if (i == 0 ? p[0] != '%' : !is_hex_digit(p[i])) return -1;
    }
    return 16 * hex_value(p[1]) + hex_value(p[2]);
}

// How many escapes follow a UTF-8 lead byte, and the range the first of
// them must lie in; 0 for a byte that leads no multi-byte character.
int utf8_followers(int lead, int& lower, int& upper) {
    lower = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    upper = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) return 1;
    if (lead >= 0xE0 && lead <= 0xEF) return 2;
    if (lead >= 0xF0 && lead <= 0xF4) return 3;
    return 0;
}

}  // namespace

int utf8_escape_run(const char* p, const char* end) {
    int lower = 0;
    int upper = 0;
    const int more = utf8_followers(escape_byte(p, end), lower, upper);
    if (more == 0) return 0;
    for (int i = 1; i <= more; ++i) {
        const char* q = p + 3 * i;
        const int unit = escape_byte(q, end);
        if (unit == -2) {
            // Cut by the end: a start when what came of it fits the range.
            const bool fits = end - q < 2 || (hex_value(q[1]) >= lower >> 4 && hex_value(q[1]) <= upper >> 4);
            return fits ? -1 : 0;
        }
        if (unit < lower || unit > upper) return 0;
        lower = 0x80;
        upper = 0xBF;
    }
    return 3 * (more + 1);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int hex_value(char c) {
    if (!is_hex_digit(c)) {
        return -1;
    }
    int value = (c >= 'a' ? c - ('a' - 'A') : c) - '0';
    return value > 9 ? value - 7 : value;
}

char hex_char(int value) {
    constexpr char digits[] = "0123456789ABCDEF";
    return digits[value & 0xF];
}

void translate_escape_pair(char* position, int direction, int codepage, const translation_tables& tables) {
    if (!is_hex_digit(position[0]) || !is_hex_digit(position[1])) {
        return;
    }
    const auto* table = escape_table(direction, codepage, tables);
    if (table == nullptr) {
        return;
    }
    const int value = 16 * hex_value(position[0]) + hex_value(position[1]);
    const std::uint8_t translated = (*table)[value];
    position[0] = hex_char(translated >> 4);
    position[1] = hex_char(translated);
}

void translate_escapes(escape_state& e, bool may_hold, int direction, int codepage, const translation_tables& tables) {
    if (e.block_length <= 0 || e.block_start == nullptr) {
        return;
    }
    if (put_back_held_bytes(e, may_hold, direction, codepage, tables)) {
        scan_escapes(e, may_hold, direction, codepage, tables);
    }
}

int take_held_bytes(escape_state& e, char* out) {
    int count = 0;
    switch (e.state) {
    case ESCAPE_HELD_BYTE:
        out[count++] = e.held_char;
        break;
    case ESCAPE_HELD_PERCENT:
        out[count++] = '%';
        break;
    case ESCAPE_HELD_PAIR:
        out[count++] = '%';
        out[count++] = e.held_char;
        break;
    case ESCAPE_HELD_RUN:
        std::memcpy(out, e.held_run_translated, static_cast<std::size_t>(e.held_count));
        count = e.held_count;
        break;
    default:
        break;
    }
    clear_carry(e);
    return count;
}
