// Pattern compiler: two passes over the pattern, the first counting the
// program's bytes, the second writing them into one block of that size.
#include <cstdlib>
#include <cstring>
#include <new>

#include "regexp/program.h"
#include "regexp/regexp.h"
#include "regexp/search_plan.h"

namespace {

// What a parsed item tells the level above it.
constexpr int RXF_WIDTH = 1;        // always consumes at least one byte
constexpr int RXF_SINGLE = 2;       // one node matching exactly one byte
constexpr int RXF_LEAD_REPEAT = 4;  // begins with a '*' or '?' piece

// Group numbers run from 1 to 9.
constexpr int GROUP_NUMBER_END = 10;

// Its address marks the counting pass; it is never written.
unsigned char counting_sentinel;

struct compile_state {
    const unsigned char* parse;
    int next_group;
    unsigned char* emit;
    unsigned char* emit_limit;
    std::size_t count;
    // Set when the writing pass would leave its block (the pattern text
    // changed between the passes); the compile then fails.
    bool overflowed;
};

compile_state start_state(const char* pattern, unsigned char* program, std::size_t size) {
    compile_state state{};
    state.parse = reinterpret_cast<const unsigned char*>(pattern);
    state.next_group = 1;
    state.emit = program ? program : &counting_sentinel;
    state.emit_limit = program ? program + size : nullptr;
    return state;
}

bool counting(const compile_state& state) { return state.emit == &counting_sentinel; }

// True when the caller may write n bytes at the emit position.
bool reserve(compile_state& state, std::size_t n) {
    if (counting(state)) {
        state.count += n;
        return false;
    }
    if (static_cast<std::size_t>(state.emit_limit - state.emit) < n) {
        state.overflowed = true;
        state.emit = &counting_sentinel;
        return false;
    }
    return true;
}

unsigned char* emit_node(compile_state& state, unsigned char op) {
    if (!reserve(state, RX_NODE_HEADER)) return &counting_sentinel;
    unsigned char* node = state.emit;
    node[0] = op;
    node[1] = 0;
    node[2] = 0;
    state.emit += RX_NODE_HEADER;
    return node;
}

void emit_byte(compile_state& state, unsigned char byte) {
    if (!reserve(state, 1)) return;
    *state.emit++ = byte;
}

// Puts a node in front of already written nodes, which become its operand;
// their links are relative and stay valid.
void insert_node(compile_state& state, unsigned char op, unsigned char* operand) {
    if (!reserve(state, RX_NODE_HEADER)) return;
    std::memmove(operand + RX_NODE_HEADER, operand, static_cast<std::size_t>(state.emit - operand));
    operand[0] = op;
    operand[1] = 0;
    operand[2] = 0;
    state.emit += RX_NODE_HEADER;
}

// The program block is writable, so the writers may follow links in it.
unsigned char* successor(unsigned char* node) { return const_cast<unsigned char*>(next_node(node)); }

void link_tail(compile_state& state, unsigned char* node, const unsigned char* target) {
    if (counting(state)) return;
    unsigned char* last = node;
    for (unsigned char* next = successor(last); next; next = successor(last)) last = next;
    const auto offset =
        static_cast<unsigned>(node_op(last) == RX_LOOP_BACK ? last - target : target - last);
    last[1] = static_cast<unsigned char>(offset >> 8);
    last[2] = static_cast<unsigned char>(offset & 0xff);
}

void link_operand_tail(compile_state& state, unsigned char* node, const unsigned char* target) {
    if (counting(state) || node_op(node) != RX_CHOICE) return;
    link_tail(state, node + RX_NODE_HEADER, target);
}

bool ends_alternative(unsigned char c) { return c == 0 || c == '\n' || c == '|' || c == ')'; }

bool is_repeat_operator(unsigned char c) { return c == '*' || c == '+' || c == '?'; }

bool ends_literal_run(unsigned char c) {
    return c == 0 || c == '\n' || c == '$' || c == '(' || c == ')' || c == '.' || c == '[' ||
           c == '^' || c == '|';
}

bool escape_ends_literal_run(unsigned char escaped) {
    return escaped == '<' || escaped == '>' || escaped == 0;
}

unsigned char* fail(const char* message) {
    regexp_error(message);
    return nullptr;
}

unsigned char* parse_alternation(compile_state& state, bool in_group, int& flags);

// The parse position stands on the run's first element (a byte or an escape).
unsigned char* parse_literal_run(compile_state& state, int& flags) {
    unsigned char* node = emit_node(state, RX_LITERAL);
    const unsigned char* const first = state.parse;
    const unsigned char* element = first;
    const unsigned char* back_off = nullptr;
    for (;;) {
        const bool escaped = element[0] == '\\';
        const unsigned char x = escaped ? element[1] : element[0];
        const unsigned char* after = element + (escaped ? 2 : 1);
        const unsigned char y = *after;
        if (is_repeat_operator(y) && back_off) {
            // The operator binds to x alone: x starts a run of its own.
            state.parse = back_off;
            break;
        }
        emit_byte(state, x);
        if (ends_literal_run(y) || is_repeat_operator(y) ||
            (y == '\\' && escape_ends_literal_run(after[1]))) {
            state.parse = after;
            break;
        }
        back_off = after;
        element = after;
    }
    emit_byte(state, 0);
    flags = RXF_WIDTH | (element == first ? RXF_SINGLE : 0);
    return node;
}

// The parse position stands right after the '['.
unsigned char* parse_set(compile_state& state, int& flags) {
    const bool complement = *state.parse == '^';
    if (complement) ++state.parse;
    unsigned char* node = emit_node(state, complement ? RX_NOT_IN_SET : RX_IN_SET);
    if (*state.parse == ']' || *state.parse == '-') emit_byte(state, *state.parse++);
    while (*state.parse != 0 && *state.parse != ']') {
        const unsigned char* p = state.parse;
        if (p[0] == '-' && p[1] != ']' && p[1] != 0) {
            const unsigned from = p[-1];
            const unsigned to = p[1];
            if (to < from) return fail("invalid [] range");
            for (unsigned member = from + 1; member <= to; ++member)
                emit_byte(state, static_cast<unsigned char>(member));
            state.parse += 2;
        } else {
            emit_byte(state, *state.parse++);
        }
    }
    if (*state.parse != ']') return fail("unmatched []");
    ++state.parse;
    emit_byte(state, 0);
    flags = RXF_WIDTH | RXF_SINGLE;
    return node;
}

unsigned char* parse_atom(compile_state& state, int& flags) {
    flags = 0;
    const unsigned char c = *state.parse;
    switch (c) {
    case 0:
    case '\n':
    case '|':
    case ')':
        return fail("internal urp");
    case '^':
        ++state.parse;
        return emit_node(state, RX_TEXT_START);
    case '$':
        ++state.parse;
        return emit_node(state, RX_TEXT_END);
    case '.':
        ++state.parse;
        flags = RXF_WIDTH | RXF_SINGLE;
        return emit_node(state, RX_ANY_CHAR);
    case '(': {
        ++state.parse;
        int group_flags = 0;
        unsigned char* group = parse_alternation(state, true, group_flags);
        flags = group_flags & (RXF_WIDTH | RXF_LEAD_REPEAT);
        return group;
    }
    case '*':
    case '+':
    case '?':
        return fail("?+* follows nothing");
    case '[':
        ++state.parse;
        return parse_set(state, flags);
    case '\\':
        switch (state.parse[1]) {
        case 0:
            return fail("trailing \\");
        case '<':
            state.parse += 2;
            return emit_node(state, RX_WORD_START);
        case '>':
            state.parse += 2;
            return emit_node(state, RX_WORD_END);
        default:
            return parse_literal_run(state, flags);
        }
    default:
        return parse_literal_run(state, flags);
    }
}

// x*: a choice whose operand is x looping back to it, then a choice of nothing.
void build_star_loop(compile_state& state, unsigned char* x) {
    insert_node(state, RX_CHOICE, x);
    link_operand_tail(state, x, emit_node(state, RX_LOOP_BACK));
    link_operand_tail(state, x, x);
    link_tail(state, x, emit_node(state, RX_CHOICE));
    link_tail(state, x, emit_node(state, RX_EMPTY));
}

// x+: x, then a choice between going back to x and going on.
void build_plus_loop(compile_state& state, unsigned char* x) {
    unsigned char* again = emit_node(state, RX_CHOICE);
    link_tail(state, x, again);
    link_tail(state, emit_node(state, RX_LOOP_BACK), x);
    link_tail(state, again, emit_node(state, RX_CHOICE));
    link_tail(state, x, emit_node(state, RX_EMPTY));
}

// x?: a choice of x, then a choice of nothing; both meet at the empty node.
void build_optional(compile_state& state, unsigned char* x) {
    insert_node(state, RX_CHOICE, x);
    link_tail(state, x, emit_node(state, RX_CHOICE));
    unsigned char* empty = emit_node(state, RX_EMPTY);
    link_tail(state, x, empty);
    link_operand_tail(state, x, empty);
}

unsigned char* parse_piece(compile_state& state, int& flags) {
    int atom_flags = 0;
    unsigned char* atom = parse_atom(state, atom_flags);
    if (!atom) return nullptr;
    const unsigned char op = *state.parse;
    if (!is_repeat_operator(op)) {
        flags = atom_flags;
        return atom;
    }
    if (op != '?' && !(atom_flags & RXF_WIDTH)) return fail("*+ operand could be empty");
    flags = op == '+' ? RXF_WIDTH : RXF_LEAD_REPEAT;
    const bool single = atom_flags & RXF_SINGLE;
    if (op == '*' && single)
        insert_node(state, RX_REPEAT0, atom);
    else if (op == '+' && single)
        insert_node(state, RX_REPEAT1, atom);
    else if (op == '*')
        build_star_loop(state, atom);
    else if (op == '+')
        build_plus_loop(state, atom);
    else
        build_optional(state, atom);
    ++state.parse;
    if (is_repeat_operator(*state.parse)) return fail("nested *?+");
    return atom;
}

// One alternative: an RX_CHOICE whose operand is the chain of its pieces.
unsigned char* parse_sequence(compile_state& state, int& flags) {
    flags = 0;
    unsigned char* choice = emit_node(state, RX_CHOICE);
    unsigned char* previous = nullptr;
    while (!ends_alternative(*state.parse)) {
        int piece_flags = 0;
        unsigned char* piece = parse_piece(state, piece_flags);
        if (!piece) return nullptr;
        flags |= piece_flags & RXF_WIDTH;
        if (previous)
            link_tail(state, previous, piece);
        else
            flags |= piece_flags & RXF_LEAD_REPEAT;
        previous = piece;
    }
    if (!previous) emit_node(state, RX_EMPTY);
    return choice;
}

void merge_alternative_flags(int& flags, int alternative_flags) {
    if (!(alternative_flags & RXF_WIDTH)) flags &= ~RXF_WIDTH;
    flags |= alternative_flags & RXF_LEAD_REPEAT;
}

// The whole pattern, or the inside of a group (after its '(').
unsigned char* parse_alternation(compile_state& state, bool in_group, int& flags) {
    flags = RXF_WIDTH;
    unsigned char* first = nullptr;
    int group = 0;
    if (in_group) {
        if (state.next_group >= GROUP_NUMBER_END) return fail("too many ()");
        group = state.next_group++;
        first = emit_node(state, static_cast<unsigned char>(RX_GROUP_START + group));
    }
    int alternative_flags = 0;
    unsigned char* alternative = parse_sequence(state, alternative_flags);
    if (!alternative) return nullptr;
    if (first)
        link_tail(state, first, alternative);
    else
        first = alternative;
    merge_alternative_flags(flags, alternative_flags);
    while (*state.parse == '|' || *state.parse == '\n') {
        ++state.parse;
        alternative = parse_sequence(state, alternative_flags);
        if (!alternative) return nullptr;
        link_tail(state, first, alternative);
        merge_alternative_flags(flags, alternative_flags);
    }
    unsigned char* closing =
        emit_node(state, in_group ? static_cast<unsigned char>(RX_GROUP_END + group) : RX_FINISH);
    link_tail(state, first, closing);
    if (!counting(state)) {
        for (unsigned char* node = first; node; node = successor(node))
            link_operand_tail(state, node, closing);
    }
    if (in_group) {
        if (*state.parse != ')') return fail("unmatched ()");
        ++state.parse;
    } else if (*state.parse != 0) {
        return fail(*state.parse == ')' ? "unmatched ()" : "junk on end");
    }
    return first;
}

// The literal every match must contain, for patterns that begin with a
// '*' or '?' piece: the longest on the main chain, the later of equals.
void set_must_substring(regexp& compiled, const unsigned char* lead) {
    std::size_t longest = 0;
    for (const unsigned char* node = lead; node; node = next_node(node)) {
        if (node_op(node) != RX_LITERAL) continue;
        const char* text = reinterpret_cast<const char*>(node_operand(node));
        const std::size_t length = std::strlen(text);
        if (length >= longest) {
            compiled.must_substring = text;
            longest = length;
        }
    }
    compiled.must_length = static_cast<std::int32_t>(longest);
}

void set_hints(regexp& compiled, int flags) {
    compiled.first_char = 0;
    compiled.anchored = 0;
    compiled.must_substring = nullptr;
    compiled.must_length = 0;
    const unsigned char* first = compiled.program + 1;
    const unsigned char* after = next_node(first);
    if (!after || node_op(after) != RX_FINISH) return;
    const unsigned char* lead = node_operand(first);
    if (node_op(lead) == RX_LITERAL)
        compiled.first_char = static_cast<char>(node_operand(lead)[0]);
    else if (node_op(lead) == RX_TEXT_START)
        compiled.anchored = 1;
    if (flags & RXF_LEAD_REPEAT) set_must_substring(compiled, lead);
}

// One pass over the whole pattern; false when the pattern is refused.
bool compile_pass(compile_state& state, int& flags) {
    emit_byte(state, RX_MAGIC);
    return parse_alternation(state, false, flags) != nullptr;
}

// Grows the block by the search plan, which goes behind the program; the
// block may move, so the pointers into it are set again.
regexp* attach_plan(regexp* compiled, std::size_t program_size) {
    search_plan* plan = make_search_plan(compiled->program);
    if (!plan) {
        regexp_error("out of space");
        std::free(compiled);
        return nullptr;
    }
    const std::size_t plan_offset =
        (sizeof(regexp) + program_size + alignof(search_plan) - 1) / alignof(search_plan) * alignof(search_plan);
    const std::ptrdiff_t must_offset = compiled->must_substring
                                           ? compiled->must_substring - reinterpret_cast<const char*>(compiled->program)
                                           : -1;
    void* block = std::realloc(compiled, plan_offset + plan->size);
    if (!block) {
        regexp_error("out of space");
        std::free(plan);
        std::free(compiled);
        return nullptr;
    }
    compiled = static_cast<regexp*>(block);
    compiled->program = static_cast<unsigned char*>(block) + sizeof(regexp);
    if (must_offset >= 0) compiled->must_substring = reinterpret_cast<const char*>(compiled->program) + must_offset;
    std::memcpy(static_cast<unsigned char*>(block) + plan_offset, plan, plan->size);
    compiled->plan = reinterpret_cast<const search_plan*>(static_cast<unsigned char*>(block) + plan_offset);
    std::free(plan);
    return compiled;
}

}  // namespace

regexp* regexp_compile(const char* pattern) {
    if (!pattern) {
        regexp_error("NULL argument");
        return nullptr;
    }
    int flags = 0;
    compile_state counter = start_state(pattern, nullptr, 0);
    if (!compile_pass(counter, flags)) return nullptr;
    if (counter.count >= REGEXP_PROGRAM_LIMIT) {
        regexp_error("regexp too big");
        return nullptr;
    }
    void* block = std::malloc(sizeof(regexp) + counter.count);
    if (!block) {
        regexp_error("out of space");
        return nullptr;
    }
    auto* compiled = new (block) regexp{};
    auto* program = static_cast<unsigned char*>(block) + sizeof(regexp);
    compiled->program = program;
    compile_state writer = start_state(pattern, program, counter.count);
    const bool written = compile_pass(writer, flags);
    if (!written || writer.overflowed || writer.emit != program + counter.count) {
        if (written) regexp_error("internal urp");
        std::free(block);
        return nullptr;
    }
    set_hints(*compiled, flags);
    return attach_plan(compiled, counter.count);
}

void regexp_free(regexp* compiled) { std::free(compiled); }
