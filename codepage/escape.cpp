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
    default:
        break;
    }
    clear_carry(e);
    return true;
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
            translate_escape_pair(p + 1, direction, codepage, tables);
        } else if (may_hold && following == 0) {
            hold(e, ESCAPE_HELD_PERCENT, 1);
            e.block_length -= 1;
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

}  // namespace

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
    default:
        break;
    }
    clear_carry(e);
    return count;
}
