// Backtracking matcher. It reads the shared program and writes only the
// caller's match_record, so any number of threads may match one pattern.
#include <cstring>

#include "regexp/lead_filter.h"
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

// c is never NUL here: the member list's terminator is no member. Lists
// are short, mostly a letter in both cases.
bool is_member(const unsigned char* members, unsigned char c) {
    for (; *members; ++members)
        if (*members == c) return true;
    return false;
}

// Quick tests look at no more members than this.
constexpr std::size_t SHORT_MEMBER_LIST = 8;

const char* as_text(const unsigned char* position) { return reinterpret_cast<const char*>(position); }

bool match_literal(match_state& state, const unsigned char* literal) {
    if (*state.input != literal[0]) return false;
    if (literal[1] == 0) {
        ++state.input;
        return true;
    }
    const std::size_t length = std::strlen(as_text(literal));
    if (std::strncmp(as_text(literal), as_text(state.input), length) != 0) return false;
    state.input += length;
    return true;
}

// Length of the run of item matches from the input position, which is left
// after the run. Kept out of the repeat's frame, which stays on the stack
// while the rest of the pattern is tried.
[[gnu::noinline]] std::size_t count_repeats(match_state& state, const unsigned char* item) {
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
        p += std::strspn(as_text(p), as_text(operand));
        break;
    case RX_NOT_IN_SET:
        p += std::strcspn(as_text(p), as_text(operand));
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

// The first node on the way from node that looks at the input, past empty
// nodes and group marks; null when there are too many of those to pass.
const unsigned char* first_testing_node(const unsigned char* node) {
    constexpr int steps = 8;
    for (int i = 0; i < steps && node; ++i) {
        const unsigned char op = node_op(node);
        if (op != RX_EMPTY && !is_group_start(op) && !is_group_end(op)) return node;
        node = next_node(node);
    }
    return nullptr;
}

// Whether c can be a member (inside) or a non-member of the list, looking at
// no more members than a short list has; true when that does not tell.
bool may_be_member(const unsigned char* members, unsigned char c, bool inside) {
    for (std::size_t i = 0; i < SHORT_MEMBER_LIST; ++i) {
        if (members[i] == 0) return !inside;
        if (members[i] == c) return inside;
    }
    return true;
}

// False only when the node surely fails at the byte x: a cheap test that
// saves a recursion into a way that cannot match.
bool may_match_at(const unsigned char* node, unsigned char x) {
    if (!node) return true;
    const unsigned char* operand = node_operand(node);
    switch (node_op(node)) {
    case RX_LITERAL:
        return operand[0] == x;
    case RX_ANY_CHAR:
        return x != 0;
    case RX_IN_SET:
        return x != 0 && may_be_member(operand, x, true);
    case RX_NOT_IN_SET:
        return x != 0 && may_be_member(operand, x, false);
    case RX_TEXT_END:
        return x == 0;
    default:
        return true;
    }
}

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
        const unsigned char* alternative = node_operand(node);
        if (may_match_at(first_testing_node(alternative), *saved) && descend(state, alternative)) return true;
        if (state.too_deep) return false;
        state.input = saved;
        node = next_node(node);
    } while (node && node_op(node) == RX_CHOICE);
    return false;
}

// Longest run first, giving back one byte at a time; only positions where
// what follows can begin are worth a try (a literal's first byte, say).
[[gnu::noinline]] bool match_repeat(match_state& state, const unsigned char* node, const unsigned char* next) {
    const unsigned char* probe = first_testing_node(next);
    const unsigned char* shortest = state.input + (node_op(node) == RX_REPEAT0 ? 0 : 1);
    count_repeats(state, node_operand(node));
    const unsigned char* end = state.input;
    if (end < shortest) return false;
    for (;;) {
        state.input = end;
        if (may_match_at(probe, *end) && descend(state, next)) return true;
        if (state.too_deep || end == shortest) return false;
        --end;
    }
}

// Group positions are written only while a success unwinds; the innermost
// (last) iteration writes first and is kept.
[[gnu::noinline]] bool match_group_mark(match_state& state, const char** slot, const unsigned char* next) {
    const unsigned char* position = state.input;
    if (!may_match_at(first_testing_node(next), *position) || !descend(state, next)) return false;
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
            if (is_group_start(op))
                return match_group_mark(state, &state.record->group_start[op - RX_GROUP_START], next);
            if (is_group_end(op)) return match_group_mark(state, &state.record->group_end[op - RX_GROUP_END], next);
            regexp_error("memory corruption");
            return false;
        }
        node = next;
    }
    regexp_error("corrupted pointers");
    return false;
}

// The positions need no clearing between attempts: they are written only
// while a success unwinds, and a success ends the search.
void clear_positions(match_record& record) {
    for (int i = 0; i < REGEXP_GROUPS; ++i) {
        record.group_start[i] = nullptr;
        record.group_end[i] = nullptr;
    }
}

bool try_at(match_state& state, const unsigned char* position) {
    match_record& record = *state.record;
    state.input = position;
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

int search_first_char(match_state& state, const char* text, char first_char) {
    const char* p = std::strchr(text, first_char);
    if (!p) return 0;
    clear_positions(*state.record);
    if (try_at(state, reinterpret_cast<const unsigned char*>(p))) return 1;
    // More occurrences to try: worth a look at the bytes after each first.
    lead_filter filter;
    const bool filtered = make_lead_filter(state.record->program, filter);
    while (!state.too_deep && (p = std::strchr(p + 1, first_char)) != nullptr) {
        const auto* position = reinterpret_cast<const unsigned char*>(p);
        if (filtered && !lead_filter_admits(filter, position)) continue;
        if (try_at(state, position)) return 1;
    }
    return 0;
}

bool attempt_at(match_state& state, const unsigned char* position, int& result) {
    if (try_at(state, position)) {
        result = 1;
        return true;
    }
    result = 0;
    return state.too_deep;
}

const unsigned char* next_lead(const lead_filter& filter, const unsigned char* p) {
    if (filter.listed) return reinterpret_cast<const unsigned char*>(std::strpbrk(as_text(p), filter.list));
    for (; *p; ++p)
        if (filter.at[0].has(*p)) return p;
    return nullptr;
}

// Every position up to and including the terminating NUL (empty matches can
// end a text); positions whose bytes cannot begin a match are skipped.
int search_every_position(match_state& state) {
    lead_filter filter;
    const bool filtered = make_lead_filter(state.record->program, filter);
    clear_positions(*state.record);
    int result = 0;
    if (!filtered) {
        for (const unsigned char* p = state.text_start;; ++p) {
            if (attempt_at(state, p, result) || *p == 0) return result;
        }
    }
    const unsigned char* p = state.text_start;
    for (p = next_lead(filter, p); p; p = next_lead(filter, p + 1)) {
        if (!lead_filter_admits(filter, p)) continue;
        if (attempt_at(state, p, result)) return result;
    }
    if (!filter.at[0].has(0)) return 0;
    attempt_at(state, state.text_start + std::strlen(as_text(state.text_start)), result);
    return result;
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
    if (record->anchored) {
        clear_positions(*record);
        return try_at(state, start) ? 1 : 0;
    }
    if (record->first_char != 0) return search_first_char(state, text, record->first_char);
    return search_every_position(state);
}
