// The system's own pattern engine: a compiler into a compact node program
// and a backtracking matcher that never writes to the compiled pattern.
#pragma once

#include <cstdint>
#include <memory>

constexpr int REGEXP_GROUPS = 10;

struct search_plan;

// The fields a compiled pattern and a caller's match record share, in the
// same order.
struct pattern_header {
    const char* group_start[REGEXP_GROUPS];
    const char* group_end[REGEXP_GROUPS];
    char first_char;
    char anchored;
    const char* must_substring;
    std::int32_t must_length;
    const unsigned char* program;
    // What every search knows in advance (search_plan.h), kept behind the
    // program in the same block. A record filled by hand may leave it null.
    const search_plan* plan;
};

// One heap block: this header directly followed by the program, then the
// search plan.
struct regexp : pattern_header {};

// The caller's own copy of a pattern's header; matches write only here.
struct match_record : pattern_header {};

// Null on any failure; the caller releases the result with regexp_free.
regexp* regexp_compile(const char* pattern);
void regexp_free(regexp* compiled);

struct regexp_deleter {
    void operator()(regexp* compiled) const { regexp_free(compiled); }
};
using regexp_ptr = std::unique_ptr<regexp, regexp_deleter>;

void match_record_init(match_record* record, const regexp* compiled);
// 1 when the pattern matches somewhere in the NUL-terminated text.
int regexp_match(match_record* record, const char* text);

// Where a whole match lies in the searched text.
struct whole_match {
    const char* start = nullptr;
    const char* end = nullptr;
};
// Searches the NUL-terminated text for the pattern and gives its whole
// match; false when it does not match or the pattern is null (one that
// did not compile), and match is then left as it was.
bool find_whole_match(const regexp* compiled, const char* text, whole_match& match);

// The engine's error hook: receives every failure message, reports nothing.
void regexp_error(const char* message);
