// The search: which positions an attempt is made at, using what the plan
// knows in advance. It reads the shared pattern and writes only the caller's
// match_record, so any number of threads may match one pattern.
#include <cstdlib>
#include <cstring>

#include "regexp/backtrack.h"
#include "regexp/program.h"
#include "regexp/regexp.h"
#include "regexp/search_plan.h"
#include "regexp/step_count.h"

namespace {

thread_local long last_step_count = 0;

const char* as_text(const unsigned char* position) { return reinterpret_cast<const char*>(position); }

const unsigned char* as_bytes(const char* position) { return reinterpret_cast<const unsigned char*>(position); }

void clear_positions(match_record& record) {
    for (int i = 0; i < REGEXP_GROUPS; ++i) {
        record.group_start[i] = nullptr;
        record.group_end[i] = nullptr;
    }
}

struct search {
    walk_state walk;
    bool attempted;  // positions are cleared before the first attempt only
};

bool attempt(search& s, const unsigned char* position) {
    if (!s.attempted) {
        clear_positions(*s.walk.record);
        s.attempted = true;
    }
    if (!walk_from(s.walk, position)) return false;
    s.walk.record->group_start[0] = as_text(position);
    s.walk.record->group_end[0] = as_text(s.walk.match_end);
    return true;
}

// After a failed attempt inside a run of the repeat every match begins
// with, no later start inside that run can succeed: each of them is a way
// the failed attempt already took.
const unsigned char* after_failure(const search& s, const unsigned char* position) {
    const std::uint16_t slot = s.walk.plan->leading_slot;
    if (slot == PLAN_NO_SLOT) return position + 1;
    const run_memo& run = s.walk.runs[slot];
    if (run.run_start && run.run_start <= position && position < run.run_end) return run.run_end;
    return position + 1;
}

bool contains_literal(const char* text, const char* literal, std::size_t length) {
    for (const char* p = std::strchr(text, literal[0]); p; p = std::strchr(p + 1, literal[0]))
        if (std::strncmp(p, literal, length) == 0) return true;
    return false;
}

bool search_first_char(search& s, const char* text, char first_char) {
    const lead_filter& filter = s.walk.plan->lead;
    const bool filtered = s.walk.plan->filtered;
    for (const char* p = std::strchr(text, first_char); p && !s.walk.given_up; p = std::strchr(p + 1, first_char)) {
        if (filtered && !lead_filter_admits(filter, as_bytes(p))) continue;
        if (attempt(s, as_bytes(p))) return true;
    }
    return false;
}

const unsigned char* next_lead(const lead_filter& filter, const unsigned char* p) {
    if (filter.listed) return as_bytes(std::strpbrk(as_text(p), filter.list));
    for (; *p; ++p)
        if (filter.at[0].has(*p)) return p;
    return nullptr;
}

// Every position up to and including the terminating NUL (empty matches can
// end a text).
bool search_every_position(search& s, const unsigned char* text) {
    for (const unsigned char* p = text; !s.walk.given_up;) {
        if (attempt(s, p)) return true;
        if (*p == 0) return false;
        p = after_failure(s, p);
    }
    return false;
}

// Only positions whose bytes can begin a match.
bool search_filtered(search& s, const unsigned char* text) {
    const lead_filter& filter = s.walk.plan->lead;
    const unsigned char* p = next_lead(filter, text);
    while (p && !s.walk.given_up) {
        if (lead_filter_admits(filter, p) && attempt(s, p)) return true;
        p = next_lead(filter, after_failure(s, p));
    }
    if (!filter.at[0].has(0) || s.walk.given_up) return false;
    return attempt(s, text + std::strlen(as_text(text)));
}

bool run_search(search& s, const match_record& record, const char* text) {
    if (record.anchored) return attempt(s, as_bytes(text));
    if (record.first_char != 0) return search_first_char(s, text, record.first_char);
    // From here on the positions are cleared whether or not an attempt runs.
    clear_positions(*s.walk.record);
    s.attempted = true;
    const search_plan& plan = *s.walk.plan;
    if (plan.required_offset >= 0) {
        const char* required = as_text(record.program + plan.required_offset);
        if (required != record.must_substring && !std::strstr(text, required)) return false;
    }
    if (plan.filtered) return search_filtered(s, as_bytes(text));
    return search_every_position(s, as_bytes(text));
}

}  // namespace

void match_record_init(match_record* record, const regexp* compiled) {
    if (!record || !compiled) return;
    record->anchored = compiled->anchored;
    record->must_substring = compiled->must_substring;
    record->first_char = compiled->first_char;
    record->must_length = compiled->must_length;
    record->program = compiled->program;
    record->plan = compiled->plan;
}

int regexp_match(match_record* record, const char* text) {
    last_step_count = 0;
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
    // A record filled by hand has no plan: this search makes its own.
    search_plan* own_plan = record->plan ? nullptr : make_search_plan(record->program);
    const search_plan* plan = record->plan ? record->plan : own_plan;
    if (!plan) {
        regexp_error("out of space");
        return 0;
    }
    search s;
    s.attempted = false;
    walk_begin(s.walk, plan, record->program, as_bytes(text), record);
    const bool found = run_search(s, *record, text) && !s.walk.given_up;
    last_step_count = s.walk.steps;
    walk_end(s.walk);
    std::free(own_plan);
    return found ? 1 : 0;
}

bool find_whole_match(const regexp* compiled, const char* text, whole_match& match) {
    if (compiled == nullptr) return false;
    match_record record;
    match_record_init(&record, compiled);
    if (regexp_match(&record, text) != 1) return false;
    const char* start = record.group_start[0];
    const char* end = record.group_end[0];
    if (start == nullptr || end == nullptr || end < start) return false;
    match = {start, end};
    return true;
}

long regexp_last_step_count() { return last_step_count; }
