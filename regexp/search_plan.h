// What every search with a pattern can know in advance, worked out once: the
// node program translated into operations with direct links (empty nodes,
// loop backs and lone choices followed through), sets as bitmaps, the bytes
// each way can begin with, the lead filter and a literal that every match
// contains. The plan is position-independent, so the compiler can copy it
// behind the program into the pattern's own block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "regexp/lead_filter.h"

enum plan_op_kind : std::uint8_t {
    OP_FINISH,
    OP_TEXT_START,
    OP_TEXT_END,
    OP_BYTE,
    OP_SET,
    OP_LITERAL,
    OP_WORD_START,
    OP_WORD_END,
    OP_SPLIT,
    OP_REPEAT,
    OP_SAVE,
    OP_SEQUENCE,
    // Guards against a damaged program, reported when a search reaches them.
    OP_BAD_NODE,
    OP_BAD_LINK,
    OP_BAD_REPEAT,
};

struct plan_op {
    std::uint8_t kind;   // a plan_op_kind
    std::uint8_t small;  // OP_BYTE: the byte; OP_REPEAT, OP_BAD_REPEAT: fewest items;
                         // OP_SAVE: position slot, 0..9 starts and 10..19 ends
    std::uint16_t next;  // the op that follows; OP_SPLIT: the first way
    std::uint16_t a;     // OP_SPLIT: the second way; OP_SET, OP_REPEAT: the item's set;
                         // OP_LITERAL: offset of its text in the program;
                         // OP_SEQUENCE: offset of its first item in the item list
    std::uint16_t b;     // OP_SPLIT: row of the visit memo; OP_REPEAT: run memo slot
                         // or PLAN_NO_SLOT; OP_LITERAL, OP_SEQUENCE: length
    std::uint16_t c;     // OP_SPLIT: bytes the first way begins with; OP_REPEAT: bytes
                         // what follows the run begins with
    std::uint16_t d;     // OP_SPLIT: bytes the second way begins with
};

// Set 0 holds every byte, NUL included: a lead set that tells nothing.
constexpr std::uint16_t PLAN_ANY_BYTE = 0;
constexpr std::uint16_t PLAN_NO_SLOT = 0xffff;
// Repeats beyond this many go without a run memo.
constexpr int PLAN_RUN_SLOTS = 16;

struct search_plan {
    std::uint32_t op_count;
    std::uint32_t set_count;
    std::uint32_t item_count;      // sets of the sequences, one per byte they take
    std::uint32_t split_count;     // rows a visit memo needs
    std::uint32_t size;            // bytes of the whole plan, ops and sets included
    std::int32_t required_offset;  // a literal in the program every match holds; -1: none
    std::uint16_t leading_slot;    // run memo slot of a repeat that begins every match
    std::uint16_t run_slots;       // run memo slots the repeats use
    bool filtered;                 // lead describes where matches can begin
    lead_filter lead;

    const plan_op* ops() const { return reinterpret_cast<const plan_op*>(this + 1); }
    const byte_set* sets() const {
        return reinterpret_cast<const byte_set*>(reinterpret_cast<const unsigned char*>(this) + sets_offset());
    }
    const std::uint16_t* items() const {
        return reinterpret_cast<const std::uint16_t*>(reinterpret_cast<const unsigned char*>(this) + items_offset());
    }
    std::size_t sets_offset() const {
        const std::size_t end = sizeof(search_plan) + op_count * sizeof(plan_op);
        return (end + alignof(byte_set) - 1) / alignof(byte_set) * alignof(byte_set);
    }
    std::size_t items_offset() const { return sets_offset() + set_count * sizeof(byte_set); }
};

// One heap block the caller releases with std::free; null when memory runs
// out or the program is too large for the plan's links.
search_plan* make_search_plan(const unsigned char* program);
