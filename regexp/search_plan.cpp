// Translates a node program into a search plan: one op per node that does
// something, in the order a walk from the first node finds them.
#include "regexp/search_plan.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "regexp/program.h"

namespace {

// Empty nodes, loop backs and lone choices in a row before a way is taken
// as damaged: only a hand-made program loops through nothing but those.
constexpr int TRANSPARENT_LIMIT = 64;
// Ops a lead set walk looks at before it gives up and admits every byte.
constexpr int LEAD_WALK_LIMIT = 64;
constexpr std::size_t PLAN_INDEX_LIMIT = 0xfffe;

struct plan_builder {
    const unsigned char* program;
    std::vector<plan_op> ops;
    std::vector<const unsigned char*> nodes;  // the node each op stands for; null for a bad link
    std::unordered_map<const unsigned char*, std::uint16_t> op_of;
    std::vector<byte_set> sets;
    std::vector<std::uint16_t> items;  // the sets of every sequence, in a row
    std::uint32_t splits = 0;
    std::uint16_t run_slots = 0;
    int bad_link = -1;
    bool too_large = false;
};

bool same_set(const byte_set& x, const byte_set& y) { return std::memcmp(x.bits, y.bits, sizeof x.bits) == 0; }

std::uint16_t intern_set(plan_builder& b, const byte_set& set) {
    for (std::size_t i = 0; i < b.sets.size(); ++i)
        if (same_set(b.sets[i], set)) return static_cast<std::uint16_t>(i);
    if (b.sets.size() >= PLAN_INDEX_LIMIT) {
        b.too_large = true;
        return PLAN_ANY_BYTE;
    }
    b.sets.push_back(set);
    return static_cast<std::uint16_t>(b.sets.size() - 1);
}

byte_set members_set(const unsigned char* members, bool complement) {
    byte_set set{};
    for (; *members; ++members) set.add(*members);
    if (complement) {
        for (auto& word : set.bits) word = ~word;
    }
    set.bits[0] &= ~std::uint64_t{1};  // no set holds the terminating NUL
    return set;
}

bool is_transparent(const unsigned char* node) {
    const unsigned char op = node_op(node);
    if (op == RX_EMPTY || op == RX_LOOP_BACK) return true;
    if (op != RX_CHOICE) return false;
    const unsigned char* next = next_node(node);
    return !next || node_op(next) != RX_CHOICE;
}

std::uint16_t add_op(plan_builder& b, const unsigned char* node) {
    if (b.ops.size() >= PLAN_INDEX_LIMIT) {
        b.too_large = true;
        return 0;
    }
    b.ops.push_back(plan_op{OP_BAD_LINK, 0, 0, 0, 0, 0, 0});
    b.nodes.push_back(node);
    return static_cast<std::uint16_t>(b.ops.size() - 1);
}

// The op for the first node on the way from node that does something.
std::uint16_t op_for(plan_builder& b, const unsigned char* node) {
    for (int passed = 0; node && is_transparent(node); ++passed) {
        if (passed == TRANSPARENT_LIMIT) node = nullptr;
        else node = node_op(node) == RX_CHOICE ? node_operand(node) : next_node(node);
    }
    if (!node) {
        if (b.bad_link < 0) b.bad_link = add_op(b, nullptr);
        return static_cast<std::uint16_t>(b.bad_link);
    }
    const auto found = b.op_of.find(node);
    if (found != b.op_of.end()) return found->second;
    const std::uint16_t index = add_op(b, node);
    b.op_of.emplace(node, index);
    return index;
}

// The item of a repeat as a set; false for a node no repeat may hold.
bool repeat_item_set(const unsigned char* item, byte_set& set) {
    static const unsigned char no_members[] = {0};
    switch (node_op(item)) {
    case RX_ANY_CHAR:
        set = members_set(no_members, true);
        return true;
    case RX_LITERAL:
        set = byte_set{};
        if (node_operand(item)[0] != 0) set.add(node_operand(item)[0]);
        return true;
    case RX_IN_SET:
    case RX_NOT_IN_SET:
        set = members_set(node_operand(item), node_op(item) == RX_NOT_IN_SET);
        return true;
    default:
        return false;
    }
}

plan_op literal_op(plan_builder& b, const unsigned char* node) {
    const unsigned char* text = node_operand(node);
    const std::size_t length = std::strlen(reinterpret_cast<const char*>(text));
    const auto offset = static_cast<std::size_t>(text - b.program);
    // An empty literal would step over the text's end.
    if (length == 0) return {OP_BAD_NODE, 0, 0, 0, 0, 0, 0};
    if (length == 1) return {OP_BYTE, text[0], 0, 0, 0, 0, 0};
    if (offset > PLAN_INDEX_LIMIT || length > PLAN_INDEX_LIMIT) b.too_large = true;
    return {OP_LITERAL, 0, 0, static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(length), 0, 0};
}

plan_op repeat_op(plan_builder& b, const unsigned char* node) {
    const auto fewest = static_cast<std::uint8_t>(node_op(node) == RX_REPEAT1 ? 1 : 0);
    byte_set item{};
    if (!repeat_item_set(node_operand(node), item)) return {OP_BAD_REPEAT, fewest, 0, 0, 0, 0, 0};
    const std::uint16_t slot = b.run_slots < PLAN_RUN_SLOTS ? b.run_slots++ : PLAN_NO_SLOT;
    return {OP_REPEAT, fewest, 0, intern_set(b, item), slot, 0, 0};
}

// Everything but the links, which the caller fills.
plan_op op_of_node(plan_builder& b, const unsigned char* node) {
    const unsigned char op = node_op(node);
    switch (op) {
    case RX_FINISH:
        return {OP_FINISH, 0, 0, 0, 0, 0, 0};
    case RX_TEXT_START:
        return {OP_TEXT_START, 0, 0, 0, 0, 0, 0};
    case RX_TEXT_END:
        return {OP_TEXT_END, 0, 0, 0, 0, 0, 0};
    case RX_WORD_START:
        return {OP_WORD_START, 0, 0, 0, 0, 0, 0};
    case RX_WORD_END:
        return {OP_WORD_END, 0, 0, 0, 0, 0, 0};
    case RX_ANY_CHAR:
    case RX_IN_SET:
    case RX_NOT_IN_SET: {
        byte_set set{};
        repeat_item_set(node, set);
        return {OP_SET, 0, 0, intern_set(b, set), 0, 0, 0};
    }
    case RX_LITERAL:
        return literal_op(b, node);
    case RX_CHOICE:
        return {OP_SPLIT, 0, 0, 0, static_cast<std::uint16_t>(b.splits++), PLAN_ANY_BYTE, PLAN_ANY_BYTE};
    case RX_REPEAT0:
    case RX_REPEAT1:
        return repeat_op(b, node);
    default:
        if (is_group_start(op)) return {OP_SAVE, static_cast<std::uint8_t>(op - RX_GROUP_START), 0, 0, 0, 0, 0};
        if (is_group_end(op)) return {OP_SAVE, static_cast<std::uint8_t>(op - RX_GROUP_END + 10), 0, 0, 0, 0, 0};
        return {OP_BAD_NODE, 0, 0, 0, 0, 0, 0};
    }
}

void translate_op(plan_builder& b, std::size_t index) {
    const unsigned char* node = b.nodes[index];
    if (!node) return;  // the shared bad link
    plan_op op = op_of_node(b, node);
    if (op.kind != OP_FINISH && op.kind != OP_BAD_NODE) op.next = op_for(b, op.kind == OP_SPLIT ? node_operand(node) : next_node(node));
    if (op.kind == OP_SPLIT) op.a = op_for(b, next_node(node));
    b.ops[index] = op;
}

void add_set(byte_set& bytes, const byte_set& more) {
    for (int i = 0; i < 4; ++i) bytes.bits[i] |= more.bits[i];
}

// The bytes that can stand first on any way from op; false when a way can
// finish without looking at a byte, or the walk gives up.
bool collect_lead(const plan_builder& b, std::uint16_t start, byte_set& bytes) {
    std::uint16_t pending[LEAD_WALK_LIMIT];
    int count = 0;
    pending[count++] = start;
    for (int looked = 0; count > 0; ++looked) {
        if (looked == LEAD_WALK_LIMIT) return false;
        const plan_op& op = b.ops[pending[--count]];
        switch (op.kind) {
        case OP_TEXT_END:
            bytes.add(0);
            break;
        case OP_BYTE:
            bytes.add(op.small);
            break;
        case OP_SET:
            add_set(bytes, b.sets[op.a]);
            break;
        case OP_LITERAL:
            bytes.add(b.program[op.a]);
            break;
        case OP_REPEAT:
            add_set(bytes, b.sets[op.a]);
            if (op.small == 0) pending[count++] = op.next;
            break;
        case OP_TEXT_START:
        case OP_WORD_START:
        case OP_WORD_END:
        case OP_SAVE:
            pending[count++] = op.next;
            break;
        case OP_SPLIT:
            if (count + 2 > LEAD_WALK_LIMIT) return false;
            pending[count++] = op.a;
            pending[count++] = op.next;
            break;
        default:
            return false;
        }
    }
    return true;
}

std::uint16_t lead_set(plan_builder& b, std::uint16_t op) {
    byte_set bytes{};
    if (!collect_lead(b, op, bytes)) return PLAN_ANY_BYTE;
    return intern_set(b, bytes);
}

void add_lead_sets(plan_builder& b) {
    for (plan_op& op : b.ops) {
        if (op.kind == OP_SPLIT) {
            op.c = lead_set(b, op.next);
            op.d = lead_set(b, op.a);
        } else if (op.kind == OP_REPEAT) {
            op.c = lead_set(b, op.next);
        }
    }
}

bool takes_one_byte(const plan_op& op) { return op.kind == OP_SET || op.kind == OP_BYTE; }

std::uint16_t set_of_one_byte(plan_builder& b, const plan_op& op) {
    if (op.kind == OP_SET) return op.a;
    byte_set single{};
    single.add(op.small);
    return intern_set(b, single);
}

// Ops in a row that each take one byte (what a case-blind word compiles
// to) also become one op that takes them all; the ops inside the row stay,
// for the ways that lead into its middle.
void fuse_sequences(plan_builder& b) {
    constexpr std::size_t longest = 255;
    for (std::size_t i = 0; i < b.ops.size(); ++i) {
        std::size_t length = 0;
        std::uint16_t at = static_cast<std::uint16_t>(i);
        for (; takes_one_byte(b.ops[at]) && length < longest; ++length) at = b.ops[at].next;
        if (length < 2 || b.items.size() + length > PLAN_INDEX_LIMIT) continue;
        const auto first = static_cast<std::uint16_t>(b.items.size());
        for (std::uint16_t op = static_cast<std::uint16_t>(i); op != at; op = b.ops[op].next)
            b.items.push_back(set_of_one_byte(b, b.ops[op]));
        b.ops[i] = plan_op{OP_SEQUENCE, 0, at, first, static_cast<std::uint16_t>(length), 0, 0};
    }
}

// A repeat that every match begins with, past group marks only.
std::uint16_t leading_slot(const plan_builder& b) {
    std::uint16_t index = 0;
    for (int passed = 0; passed < RX_GROUP_COUNT && b.ops[index].kind == OP_SAVE; ++passed) index = b.ops[index].next;
    return b.ops[index].kind == OP_REPEAT ? b.ops[index].b : PLAN_NO_SLOT;
}

// The longest literal on the chain of a pattern with one top-level
// alternative: every match holds it.
std::int32_t required_literal(const unsigned char* program) {
    const unsigned char* first = program + 1;
    const unsigned char* after = next_node(first);
    if (node_op(first) != RX_CHOICE || !after || node_op(after) != RX_FINISH) return -1;
    std::int32_t offset = -1;
    std::size_t longest = 0;
    for (const unsigned char* node = node_operand(first); node; node = next_node(node)) {
        if (node_op(node) != RX_LITERAL) continue;
        const std::size_t length = std::strlen(reinterpret_cast<const char*>(node_operand(node)));
        if (length > longest) {
            longest = length;
            offset = static_cast<std::int32_t>(node_operand(node) - program);
        }
    }
    return offset;
}

bool translate(plan_builder& b) {
    b.sets.push_back(byte_set{{~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}}});
    op_for(b, b.program + 1);
    for (std::size_t i = 0; i < b.ops.size() && !b.too_large; ++i) translate_op(b, i);
    if (b.too_large) return false;
    add_lead_sets(b);
    fuse_sequences(b);
    return !b.too_large;
}

search_plan* write_plan(const plan_builder& b) {
    search_plan header{};
    header.op_count = static_cast<std::uint32_t>(b.ops.size());
    header.set_count = static_cast<std::uint32_t>(b.sets.size());
    header.item_count = static_cast<std::uint32_t>(b.items.size());
    header.split_count = b.splits;
    const std::size_t size = header.items_offset() + b.items.size() * sizeof(std::uint16_t);
    header.size = static_cast<std::uint32_t>(size);
    header.required_offset = required_literal(b.program);
    header.leading_slot = leading_slot(b);
    header.run_slots = b.run_slots;
    header.filtered = make_lead_filter(b.program, header.lead);
    auto* block = static_cast<unsigned char*>(std::malloc(size));
    if (!block) return nullptr;
    auto* plan = new (block) search_plan(header);
    std::memcpy(block + sizeof(search_plan), b.ops.data(), b.ops.size() * sizeof(plan_op));
    std::memcpy(block + plan->sets_offset(), b.sets.data(), b.sets.size() * sizeof(byte_set));
    // A plan may have no sequences, and memcpy must not see a null source.
    if (!b.items.empty())
        std::memcpy(block + plan->items_offset(), b.items.data(), b.items.size() * sizeof(std::uint16_t));
    return plan;
}

}  // namespace

search_plan* make_search_plan(const unsigned char* program) {
    // The builder's containers are the only things here that can throw;
    // a failure leaves as a null result.
    try {
        plan_builder b;
        b.program = program;
        if (!translate(b)) return nullptr;
        return write_plan(b);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
