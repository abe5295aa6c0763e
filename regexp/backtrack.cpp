// The walk: re1's backtracker over the plan's ops, with its choices on an
// explicit stack, the run and visit memos and the step budget.
#include "regexp/backtrack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

enum entry_kind : std::uint8_t {
    ENTRY_TRY,      // the second way of a choice
    ENTRY_REPEAT,   // a repeat giving back items, now at a position that failed
    ENTRY_RESTORE,  // a position slot to put back
};

void give_up(walk_state& w, const char* message) {
    if (!w.given_up) regexp_error(message);
    w.given_up = true;
}

// Steps past the budget are never taken: the one that would pass it is
// counted and ends the search, so no search counts more than the budget
// and that one step.
bool take_steps(walk_state& w, long count) {
    if (w.given_up) return false;
    if (count <= MATCH_STEP_BUDGET - w.steps) {
        w.steps += count;
        return true;
    }
    w.steps = MATCH_STEP_BUDGET + 1;
    give_up(w, "too many steps");
    return false;
}

// How many steps the budget still holds.
std::ptrdiff_t steps_left(const walk_state& w) { return MATCH_STEP_BUDGET - w.steps; }

bool grow_stack(walk_state& w) {
    if (w.entry_capacity >= MATCH_STACK_LIMIT) {
        give_up(w, "backtrack stack full");
        return false;
    }
    const std::uint32_t capacity = std::min(w.entry_capacity * 2, MATCH_STACK_LIMIT);
    auto* entries = static_cast<backtrack_entry*>(std::malloc(capacity * sizeof(backtrack_entry)));
    if (!entries) {
        give_up(w, "out of space");
        return false;
    }
    std::memcpy(entries, w.entries, w.entry_count * sizeof(backtrack_entry));
    if (w.entries != w.inline_entries) std::free(w.entries);
    w.entries = entries;
    w.entry_capacity = capacity;
    return true;
}

bool push(walk_state& w, const backtrack_entry& entry) {
    if (w.entry_count == w.entry_capacity && !grow_stack(w)) return false;
    w.entries[w.entry_count++] = entry;
    return true;
}

const char*& position_slot(walk_state& w, unsigned slot) {
    return slot < REGEXP_GROUPS ? w.record->group_start[slot] : w.record->group_end[slot - REGEXP_GROUPS];
}

// With no choice waiting nothing needs putting back: a failed attempt
// clears every position at its end instead.
bool save_position(walk_state& w, unsigned slot, const unsigned char* p) {
    const char*& target = position_slot(w, slot);
    if (w.entry_count == 0) {
        w.dirty = true;
    } else if (!push(w, {reinterpret_cast<const unsigned char*>(target), 0, 0, ENTRY_RESTORE,
                         static_cast<std::uint8_t>(slot)})) {
        return false;
    }
    target = reinterpret_cast<const char*>(p);
    return true;
}

void clear_positions(match_record& record) {
    for (int i = 0; i < REGEXP_GROUPS; ++i) {
        record.group_start[i] = nullptr;
        record.group_end[i] = nullptr;
    }
}

bool start_visit_memo(walk_state& w) {
    const std::size_t positions = std::strlen(reinterpret_cast<const char*>(w.text_start)) + 1;
    const std::size_t rows = w.plan->split_count;
    if (rows == 0 || positions > VISIT_MEMO_LIMIT / rows) {
        w.visit_refused = true;
        return false;
    }
    w.visited = static_cast<std::uint64_t*>(std::calloc((rows * positions + 63) / 64, sizeof(std::uint64_t)));
    w.visit_refused = w.visited == nullptr;
    w.visit_row = positions;
    return w.visited != nullptr;
}

// True when the choice was tried at p before: it can only have failed, as
// every loop consumes a byte before it comes back to a choice.
bool seen_before(walk_state& w, std::uint16_t row, const unsigned char* p) {
    if (!w.visited && (w.steps < VISIT_MEMO_AFTER || w.visit_refused || !start_visit_memo(w))) return false;
    const std::size_t bit = row * w.visit_row + static_cast<std::size_t>(p - w.text_start);
    std::uint64_t& word = w.visited[bit >> 6];
    const std::uint64_t mask = std::uint64_t{1} << (bit & 63);
    if (word & mask) return true;
    word |= mask;
    return false;
}

// Takes the first way that can begin at p and keeps the second for later.
bool take_split(walk_state& w, const plan_op& o, const unsigned char* p, std::uint16_t& op) {
    const bool first = w.sets[o.c].has(*p);
    const bool second = w.sets[o.d].has(*p);
    if ((!first && !second) || seen_before(w, o.b, p)) return false;
    op = first ? o.next : o.a;
    return !first || !second || push(w, {p, 0, o.a, ENTRY_TRY, 0});
}

bool in_run(const run_memo& m, const unsigned char* p) { return m.run_start && p >= m.run_start && p <= m.run_end; }

// What follows the repeat fails from `from` to the end of the memo's run.
void note_failed(run_memo* m, const unsigned char* from) {
    if (m && in_run(*m, from) && from < m->fail_from) m->fail_from = from;
}

// The end of the run of items from p. A run is counted once: from inside a
// known run its end is known, and a count that reaches a known run stops.
const unsigned char* find_run_end(walk_state& w, const byte_set& item, run_memo* m, const unsigned char* p) {
    if (m && in_run(*m, p)) return m->run_end;
    const unsigned char* stop = m && m->run_start && p < m->run_start ? m->run_start : nullptr;
    const std::ptrdiff_t room = steps_left(w) + 1;
    const unsigned char* q = p;
    while (item.has(*q) && q - p < room) {
        if (++q == stop) {
            take_steps(w, q - p);
            m->run_start = p;
            return m->run_end;
        }
    }
    take_steps(w, q - p);
    if (m) *m = {p, q, q + 1};
    return q;
}

// The highest position from top down to bound where what follows the
// repeat can begin; null when there is none.
const unsigned char* highest_candidate(walk_state& w, const plan_op& o, const unsigned char* top,
                                       const unsigned char* bound) {
    const byte_set& follow = w.sets[o.c];
    const std::ptrdiff_t room = steps_left(w) + 1;
    const unsigned char* q = top;
    while (!follow.has(*q) && q != bound && top - q < room) --q;
    if (!take_steps(w, top - q) || !follow.has(*q)) return nullptr;
    return q;
}

// Longest run first: the position the walk goes on at, or null.
const unsigned char* enter_repeat(walk_state& w, std::uint16_t index, const unsigned char* p) {
    const plan_op& o = w.ops[index];
    run_memo* m = o.b == PLAN_NO_SLOT ? nullptr : &w.runs[o.b];
    const unsigned char* end = find_run_end(w, w.sets[o.a], m, p);
    const unsigned char* bound = p + o.small;
    if (w.given_up || end < bound) return nullptr;
    if (m && m->fail_from <= bound) return nullptr;
    const unsigned char* top = m && m->fail_from <= end ? m->fail_from - 1 : end;
    const unsigned char* q = highest_candidate(w, o, top, bound);
    if (!q) {
        note_failed(m, bound);
        return nullptr;
    }
    if (!push(w, {q, static_cast<std::uint32_t>(q - bound), index, ENTRY_REPEAT, 0})) return nullptr;
    return q;
}

// The repeat's last position failed: one byte fewer where that can help.
bool next_repeat_candidate(walk_state& w, backtrack_entry& e, std::uint16_t& op, const unsigned char*& p) {
    const plan_op& o = w.ops[e.op];
    run_memo* m = o.b == PLAN_NO_SLOT ? nullptr : &w.runs[o.b];
    const unsigned char* bound = e.at - e.value;
    const unsigned char* q = e.at == bound ? nullptr : highest_candidate(w, o, e.at - 1, bound);
    note_failed(m, q ? q + 1 : bound);
    if (!q) return false;
    e.at = q;
    e.value = static_cast<std::uint32_t>(q - bound);
    op = o.next;
    p = q;
    return true;
}

// Goes back to the latest choice still open; false when none is left.
bool resume(walk_state& w, std::uint16_t& op, const unsigned char*& p) {
    while (w.entry_count > 0 && take_steps(w, 1)) {
        backtrack_entry& e = w.entries[w.entry_count - 1];
        switch (e.kind) {
        case ENTRY_RESTORE:
            position_slot(w, e.slot) = reinterpret_cast<const char*>(e.at);
            break;
        case ENTRY_TRY:
            op = e.op;
            p = e.at;
            --w.entry_count;
            return true;
        default:
            if (next_repeat_candidate(w, e, op, p)) return true;
            if (w.given_up) return false;
        }
        --w.entry_count;
    }
    return false;
}

bool is_word_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Stops at the first byte that fails, so never reads past the text's end.
bool sequence_at(const walk_state& w, const plan_op& o, const unsigned char* p) {
    const std::uint16_t* item = w.items + o.a;
    for (unsigned i = 0; i < o.b; ++i)
        if (!w.sets[item[i]].has(p[i])) return false;
    return true;
}

bool literal_at(const walk_state& w, const plan_op& o, const unsigned char* p) {
    const unsigned char* text = w.program + o.a;
    return *p == *text && std::strncmp(reinterpret_cast<const char*>(text), reinterpret_cast<const char*>(p), o.b) == 0;
}

// Runs ops from op at p until the pattern finishes (true) or this way fails.
bool run_way(walk_state& w, std::uint16_t op, const unsigned char* p) {
    for (;;) {
        if (!take_steps(w, 1)) return false;
        const plan_op& o = w.ops[op];
        switch (o.kind) {
        case OP_FINISH:
            w.match_end = p;
            return true;
        case OP_BYTE:
            if (*p != o.small) return false;
            ++p;
            break;
        case OP_SET:
            if (!w.sets[o.a].has(*p)) return false;
            ++p;
            break;
        case OP_LITERAL:
            if (!literal_at(w, o, p)) return false;
            p += o.b;
            break;
        case OP_SEQUENCE:
            if (!sequence_at(w, o, p) || !take_steps(w, o.b)) return false;
            p += o.b;
            break;
        case OP_TEXT_START:
            if (p != w.text_start) return false;
            break;
        case OP_TEXT_END:
            if (*p != 0) return false;
            break;
        case OP_WORD_START:
            if (!is_word_char(*p) || (p != w.text_start && is_word_char(p[-1]))) return false;
            break;
        case OP_WORD_END:
            if (is_word_char(*p)) return false;
            break;
        case OP_SPLIT:
            if (!take_split(w, o, p, op)) return false;
            continue;
        case OP_REPEAT:
            p = enter_repeat(w, op, p);
            if (!p) return false;
            break;
        case OP_SAVE:
            if (!save_position(w, o.small, p)) return false;
            break;
        case OP_BAD_NODE:
            regexp_error("memory corruption");
            return false;
        case OP_BAD_LINK:
            regexp_error("corrupted pointers");
            return false;
        default:  // OP_BAD_REPEAT: counts nothing
            regexp_error("internal foulup");
            if (o.small > 0) return false;
        }
        op = o.next;
    }
}

}  // namespace

void walk_begin(walk_state& w, const search_plan* plan, const unsigned char* program, const unsigned char* text,
                match_record* record) {
    w.plan = plan;
    w.ops = plan->ops();
    w.sets = plan->sets();
    w.items = plan->items();
    w.program = program;
    w.text_start = text;
    w.record = record;
    w.match_end = nullptr;
    w.steps = 0;
    w.given_up = false;
    w.dirty = false;
    w.entries = w.inline_entries;
    w.entry_count = 0;
    w.entry_capacity = WALK_INLINE_ENTRIES;
    w.visited = nullptr;
    w.visit_row = 0;
    w.visit_refused = false;
    for (int i = 0; i < plan->run_slots; ++i) w.runs[i].run_start = nullptr;
}

void walk_end(walk_state& w) {
    if (w.entries != w.inline_entries) std::free(w.entries);
    std::free(w.visited);
    w.entries = w.inline_entries;
    w.visited = nullptr;
}

bool walk_from(walk_state& w, const unsigned char* position) {
    w.entry_count = 0;
    w.dirty = false;
    std::uint16_t op = 0;
    const unsigned char* p = position;
    for (;;) {
        if (run_way(w, op, p)) return true;
        if (w.given_up || !resume(w, op, p)) break;
    }
    if (w.dirty || w.given_up) clear_positions(*w.record);
    w.entry_count = 0;
    return false;
}
