// The backtracking walk over a search plan. Choices still to try wait on an
// explicit stack (a few entries inside the walk record, the heap beyond), so
// how deep a match goes costs no thread stack. Two memos keep the cost of a
// search linear in the text for the system's patterns:
// - per repeat, the last run it counted and the lowest position from which
//   what follows the run is known to fail up to the run's end;
// - per choice, once a search has taken many steps, the positions at which
//   it was already tried (a second visit can only fail, since every loop
//   consumes a byte).
// Past MATCH_STEP_BUDGET steps the whole search fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "regexp/regexp.h"
#include "regexp/search_plan.h"

// Every op run, byte counted and choice taken back is one step.
constexpr long MATCH_STEP_BUDGET = 1L << 20;
// Entries of the choice stack; a search that needs more fails.
constexpr std::uint32_t MATCH_STACK_LIMIT = 1u << 20;
// Steps after which a search starts the visit memo of its choices.
constexpr long VISIT_MEMO_AFTER = 1L << 14;
// Largest visit memo, in bits; a longer text goes without one.
constexpr std::size_t VISIT_MEMO_LIMIT = std::size_t{1} << 23;

struct backtrack_entry {
    const unsigned char* at;  // where to go on; a restore: the old position
    std::uint32_t value;      // a repeat: positions left below at
    std::uint16_t op;
    std::uint8_t kind;
    std::uint8_t slot;        // a restore: the position slot
};

// Bytes [run_start, run_end) are items of the repeat, the byte at run_end is
// not; what follows the repeat fails at every position from fail_from up to
// run_end. run_start is null while nothing is known.
struct run_memo {
    const unsigned char* run_start;
    const unsigned char* run_end;
    const unsigned char* fail_from;
};

constexpr int WALK_INLINE_ENTRIES = 24;

struct walk_state {
    const search_plan* plan;
    const plan_op* ops;
    const byte_set* sets;
    const std::uint16_t* items;
    const unsigned char* program;
    const unsigned char* text_start;
    match_record* record;
    const unsigned char* match_end;  // set by a success
    long steps;
    bool given_up;  // the budget or the stack ran out: the search fails as a whole
    bool dirty;     // positions were written with nothing left to restore them
    backtrack_entry* entries;
    std::uint32_t entry_count;
    std::uint32_t entry_capacity;
    std::uint64_t* visited;  // the visit memo, once started
    std::size_t visit_row;   // bits a choice's row holds: one per text position
    bool visit_refused;      // too long a text for a visit memo
    run_memo runs[PLAN_RUN_SLOTS];
    backtrack_entry inline_entries[WALK_INLINE_ENTRIES];
};

void walk_begin(walk_state& w, const search_plan* plan, const unsigned char* program, const unsigned char* text,
                match_record* record);
void walk_end(walk_state& w);
// One attempt from position; on success w.match_end is where it ended.
bool walk_from(walk_state& w, const unsigned char* position);
