// Backtracking matcher. It reads the shared program and writes only the
// caller's match_record, so any number of threads may match one pattern.
#include <cstring>

#include "regexp/match_depth.h"
#include "regexp/program.h"
#include "regexp/regexp.h"

namespace {

struct match_state {
    const unsigned char* input;
    const unsigned char* text_start;
    match_record* record;
    int depth;
    // Set once the depth limit is reached: the whole match then fails.
    bool too_deep;
};

bool is_word_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// c is never NUL here: the member list's terminator is no member.
bool is_member(const unsigned char* members, unsigned char c) {
    return std::strchr(reinterpret_cast<const char*>(members), c) != nullptr;
}

const char* as_text(const unsigned char* position) { return reinterpret_cast<const char*>(position); }

bool match_literal(match_state& state, const unsigned char* literal) {
    if (*state.input != literal[0]) return false;
    const std::size_t length = std::strlen(as_text(literal));
    if (length > 1 && std::strncmp(as_text(literal), as_text(state.input), length) != 0) return false;
    state.input += length;
    return true;
}

// Length of the run of item matches from the input position, which is left
// after the run.
std::size_t count_repeats(match_state& state, const unsigned char* item) {
    const unsigned char* p = state.input;
    const unsigned char* operand = node_operand(item);
    switch (node_op(item)) {
    case RX_ANY_CHAR:
        p += std::strlen(as_text(p));
        break;
    case RX_LITERAL:
        while (*p != 0 && *p == operand[0]) ++p;
        break;
    case RX_IN_SET:
        while (*p != 0 && is_member(operand, *p)) ++p;
        break;
    case RX_NOT_IN_SET:
        while (*p != 0 && !is_member(operand, *p)) ++p;
        break;
    default:
        regexp_error("internal foulup");
        return 0;
    }
    const auto count = static_cast<std::size_t>(p - state.input);
    state.input = p;
    return count;
}

bool match_nodes(match_state& state, const unsigned char* node);

// One level deeper. The recursive helpers below stay out of line and keep
// few values across this call, so each level costs one small frame (the
// walk itself reaches them by tail calls).
bool descend(match_state& state, const unsigned char* node) {
    ++state.depth;
    const bool matched = match_nodes(state, node);
    --state.depth;
    return matched;
}

// Tries each alternative of a run of RX_CHOICE nodes in order.
[[gnu::noinline]] bool match_choice_run(match_state& state, const unsigned char* node) {
    const unsigned char* saved = state.input;
    do {
        if (descend(state, node_operand(node))) return true;
        if (state.too_deep) return false;
        state.input = saved;
        node = next_node(node);
    } while (node && node_op(node) == RX_CHOICE);
    return false;
}

// Longest run first, giving back one byte at a time; where a literal
// follows, only positions holding its first byte are worth a try.
[[gnu::noinline]] bool match_repeat(match_state& state, const unsigned char* node, const unsigned char* next) {
    const int lead = next && node_op(next) == RX_LITERAL ? node_operand(next)[0] : -1;
    const unsigned char* shortest = state.input + (node_op(node) == RX_REPEAT0 ? 0 : 1);
    count_repeats(state, node_operand(node));
    const unsigned char* end = state.input;
    if (end < shortest) return false;
    for (;;) {
        state.input = end;
        if ((lead < 0 || *end == lead) && descend(state, next)) return true;
        if (state.too_deep || end == shortest) return false;
        --end;
    }
}

// Group positions are written only while a success unwinds; the innermost
// (last) iteration writes first and is kept.
[[gnu::noinline]] bool match_group_mark(match_state& state, const char** slot, const unsigned char* next) {
    const unsigned char* position = state.input;
    if (!descend(state, next)) return false;
    if (!*slot) *slot = as_text(position);
    return true;
}

bool match_nodes(match_state& state, const unsigned char* node) {
    if (state.too_deep) return false;
    if (state.depth >= MATCH_DEPTH_LIMIT) {
        state.too_deep = true;
        regexp_error("recursion too deep");
        return false;
    }
    while (node) {
        const unsigned char* next = next_node(node);
        const unsigned char op = node_op(node);
        const unsigned char x = *state.input;
        switch (op) {
        case RX_FINISH:
            return true;
        case RX_TEXT_START:
            if (state.input != state.text_start) return false;
            break;
        case RX_TEXT_END:
            if (x != 0) return false;
            break;
        case RX_ANY_CHAR:
            if (x == 0) return false;
            ++state.input;
            break;
        case RX_IN_SET:
            if (x == 0 || !is_member(node_operand(node), x)) return false;
            ++state.input;
            break;
        case RX_NOT_IN_SET:
            if (x == 0 || is_member(node_operand(node), x)) return false;
            ++state.input;
            break;
        case RX_LITERAL:
            if (!match_literal(state, node_operand(node))) return false;
            break;
        case RX_EMPTY:
        case RX_LOOP_BACK:
            break;
        case RX_WORD_START:
            if (!is_word_char(x)) return false;
            if (state.input != state.text_start && is_word_char(state.input[-1])) return false;
            break;
        case RX_WORD_END:
            if (is_word_char(x)) return false;
            break;
        case RX_CHOICE:
            if (next && node_op(next) == RX_CHOICE) return match_choice_run(state, node);
            next = node_operand(node);
            break;
        case RX_REPEAT0:
        case RX_REPEAT1:
            return match_repeat(state, node, next);
        default:
            if (op > RX_GROUP_START && op < RX_GROUP_START + REGEXP_GROUPS)
                return match_group_mark(state, &state.record->group_start[op - RX_GROUP_START], next);
            if (op > RX_GROUP_END && op < RX_GROUP_END + REGEXP_GROUPS)
                return match_group_mark(state, &state.record->group_end[op - RX_GROUP_END], next);
            regexp_error("memory corruption");
            return false;
        }
        node = next;
    }
    regexp_error("corrupted pointers");
    return false;
}

bool try_at(match_state& state, const unsigned char* position) {
    match_record& record = *state.record;
    state.input = position;
    for (int i = 0; i < REGEXP_GROUPS; ++i) {
        record.group_start[i] = nullptr;
        record.group_end[i] = nullptr;
    }
    if (!match_nodes(state, record.program + 1)) return false;
    record.group_start[0] = as_text(position);
    record.group_end[0] = as_text(state.input);
    return true;
}

bool contains_literal(const char* text, const char* literal, std::size_t length) {
    for (const char* p = std::strchr(text, literal[0]); p; p = std::strchr(p + 1, literal[0]))
        if (std::strncmp(p, literal, length) == 0) return true;
    return false;
}

int search(match_state& state, const char* text, char first_char) {
    if (first_char != 0) {
        for (const char* p = std::strchr(text, first_char); p; p = std::strchr(p + 1, first_char)) {
            if (try_at(state, reinterpret_cast<const unsigned char*>(p))) return 1;
            if (state.too_deep) return 0;
        }
        return 0;
    }
    // The terminating NUL is a position too: empty matches can end a text.
    for (const unsigned char* p = state.text_start;; ++p) {
        if (try_at(state, p)) return 1;
        if (state.too_deep || *p == 0) return 0;
    }
}

}  // namespace

void match_record_init(match_record* record, const regexp* compiled) {
    if (!record || !compiled) return;
    record->anchored = compiled->anchored;
    record->must_substring = compiled->must_substring;
    record->first_char = compiled->first_char;
    record->must_length = compiled->must_length;
    record->program = compiled->program;
}

int regexp_match(match_record* record, const char* text) {
    if (!record || !text) {
        regexp_error("NULL parameter");
        return 0;
    }
    if (!record->program || record->program[0] != RX_MAGIC) {
        regexp_error("corrupted program");
        return 0;
    }
    if (record->must_substring && record->must_length > 0 &&
        !contains_literal(text, record->must_substring, static_cast<std::size_t>(record->must_length)))
        return 0;
    const auto* start = reinterpret_cast<const unsigned char*>(text);
    match_state state{start, start, record, 0, false};
    if (record->anchored) return try_at(state, start) ? 1 : 0;
    return search(state, text, record->first_char);
}
