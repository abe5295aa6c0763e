#include "regexp/lead_filter.h"

#include <bit>
#include <cstring>
#include <utility>

#include "regexp/program.h"

namespace {

// Optional pieces in a row double the ways to walk, and loops lead back;
// past this many steps the walk stops and keeps what it has found.
constexpr int WALK_BUDGET = 160;
constexpr int FRONTIER_SIZE = 16;

// A place where a match consumes its next byte: a one-byte node, a byte of a
// literal or one more item of a repeat.
struct consumer {
    const unsigned char* node;
    int offset;  // into a literal's text
    bool operator==(const consumer&) const = default;
};

// Only the first count items are ever read, so only count and bytes need
// setting before use.
struct frontier {
    int count;
    byte_set bytes;
    consumer items[FRONTIER_SIZE];

    void clear() {
        count = 0;
        bytes = byte_set{};
    }
};

struct lead_walk {
    int budget;
};

bool is_zero_width(unsigned char op) {
    return op == RX_EMPTY || op == RX_LOOP_BACK || op == RX_TEXT_START || op == RX_WORD_START ||
           op == RX_WORD_END || is_group_start(op) || is_group_end(op);
}

void add_members(byte_set& bytes, const unsigned char* members) {
    for (; *members; ++members) bytes.add(*members);
}

// Every byte but NUL that the list does not hold.
void add_non_members(byte_set& bytes, const unsigned char* members) {
    byte_set others{{~std::uint64_t{1}, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}}};
    for (; *members; ++members) others.bits[*members >> 6] &= ~(std::uint64_t{1} << (*members & 63));
    for (int i = 0; i < 4; ++i) bytes.bits[i] |= others.bits[i];
}

// False for an item no repeat holds.
bool add_item_bytes(byte_set& bytes, const unsigned char* item) {
    const unsigned char* operand = node_operand(item);
    static const unsigned char no_members[] = {0};
    switch (node_op(item)) {
    case RX_LITERAL:
        bytes.add(operand[0]);
        return true;
    case RX_IN_SET:
        add_members(bytes, operand);
        return true;
    case RX_NOT_IN_SET:
        add_non_members(bytes, operand);
        return true;
    case RX_ANY_CHAR:
        add_non_members(bytes, no_members);
        return true;
    default:
        return false;
    }
}

bool add_consumer_bytes(byte_set& bytes, consumer c) {
    const unsigned char op = node_op(c.node);
    if (op == RX_LITERAL) {
        bytes.add(node_operand(c.node)[c.offset]);
        return true;
    }
    if (op == RX_REPEAT0 || op == RX_REPEAT1) return add_item_bytes(bytes, node_operand(c.node));
    return add_item_bytes(bytes, c.node);
}

bool add_consumer(frontier& f, consumer c) {
    for (int i = 0; i < f.count; ++i)
        if (f.items[i] == c) return true;
    if (f.count == FRONTIER_SIZE || !add_consumer_bytes(f.bytes, c)) return false;
    f.items[f.count++] = c;
    return true;
}

// Adds the first consumers on every way from node to the end of the pattern;
// false when a way may end without another byte or the walk gives up.
bool collect(lead_walk& walk, frontier& f, const unsigned char* node) {
    for (; node; node = next_node(node)) {
        if (--walk.budget < 0) return false;
        const unsigned char op = node_op(node);
        switch (op) {
        case RX_LITERAL:
        case RX_IN_SET:
        case RX_NOT_IN_SET:
        case RX_ANY_CHAR:
        case RX_REPEAT1:
            return add_consumer(f, {node, 0});
        case RX_REPEAT0:
            if (!add_consumer(f, {node, 0})) return false;
            continue;
        case RX_TEXT_END:
            f.bytes.add(0);
            return true;
        case RX_CHOICE: {
            const unsigned char* next = next_node(node);
            // A lone alternative goes on into its operand.
            if (!next || node_op(next) != RX_CHOICE) return collect(walk, f, node_operand(node));
            for (; node && node_op(node) == RX_CHOICE; node = next_node(node))
                if (!collect(walk, f, node_operand(node))) return false;
            return true;
        }
        default:
            // Zero-width nodes only narrow where a match can be.
            if (!is_zero_width(op)) return false;
        }
    }
    return false;
}

// The consumers of the byte after the one a consumer takes.
bool collect_after(lead_walk& walk, frontier& next, consumer c) {
    const unsigned char op = node_op(c.node);
    if (op == RX_LITERAL && node_operand(c.node)[c.offset + 1] != 0) return add_consumer(next, {c.node, c.offset + 1});
    if ((op == RX_REPEAT0 || op == RX_REPEAT1) && !add_consumer(next, {c.node, 0})) return false;
    return collect(walk, next, next_node(c.node));
}

// Lists the first bytes (NUL aside) when there are few enough of them.
void list_first_bytes(lead_filter& filter) {
    filter.listed = false;
    char list[LEAD_LIST_SIZE + 1];
    int count = 0;
    for (int word = 0; word < 4; ++word) {
        std::uint64_t bits = filter.at[0].bits[word];
        if (word == 0) bits &= ~std::uint64_t{1};
        for (; bits; bits &= bits - 1) {
            if (count >= LEAD_LIST_SIZE) return;
            list[count++] = static_cast<char>(word * 64 + std::countr_zero(bits));
        }
    }
    list[count] = 0;
    std::memcpy(filter.list, list, static_cast<std::size_t>(count) + 1);
    filter.listed = true;
}

// The consumers of the position after the current one; false when they
// cannot be told.
bool advance(lead_walk& walk, const frontier& current, frontier& next) {
    if (current.count == 0) return false;
    next.clear();
    for (int i = 0; i < current.count; ++i)
        if (!collect_after(walk, next, current.items[i])) return false;
    return true;
}

}  // namespace

bool make_lead_filter(const unsigned char* program, lead_filter& filter) {
    lead_walk walk{WALK_BUDGET};
    frontier frontiers[2];
    frontier* current = &frontiers[0];
    frontier* next = &frontiers[1];
    current->clear();
    if (!collect(walk, *current, program + 1)) return false;
    filter.at[0] = current->bytes;
    filter.depth = 1;
    while (filter.depth < LEAD_DEPTH && advance(walk, *current, *next)) {
        filter.at[filter.depth++] = next->bytes;
        std::swap(current, next);
    }
    list_first_bytes(filter);
    return true;
}
