// Pattern compile and match. Input: a pattern, a NUL byte, then the text.
// Checks that a match lies inside the text, that a search with a plan made
// on the spot finds what the compiled plan finds, and that no search runs
// past its step budget.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "regexp/backtrack.h"
#include "regexp/regexp.h"
#include "regexp/step_count.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_positions(const match_record& record, const char* text, std::size_t length) {
    for (int n = 0; n < REGEXP_GROUPS; ++n) {
        const char* start = record.group_start[n];
        const char* end = record.group_end[n];
        check((start == nullptr) == (end == nullptr));
        if (!start) continue;
        check(start >= text && end <= text + length && start <= end);
    }
}

bool same_positions(const match_record& a, const match_record& b) {
    for (int n = 0; n < REGEXP_GROUPS; ++n)
        if (a.group_start[n] != b.group_start[n] || a.group_end[n] != b.group_end[n]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* bytes = reinterpret_cast<const char*>(data);
    const auto* split = size > 0 ? static_cast<const char*>(std::memchr(bytes, 0, size)) : nullptr;
    const std::string pattern(bytes, split ? static_cast<std::size_t>(split - bytes) : size);
    const std::string text = split ? std::string(split + 1, bytes + size) : std::string();
    regexp_ptr compiled(regexp_compile(pattern.c_str()));
    if (!compiled) return 0;
    // The text ends at its first NUL, as every caller's does.
    const std::size_t length = std::strlen(text.c_str());

    match_record record{};
    match_record_init(&record, compiled.get());
    const int found = regexp_match(&record, text.c_str());
    check(found == 0 || found == 1);
    check(regexp_last_step_count() <= MATCH_STEP_BUDGET + 1);
    if (found) {
        check(record.group_start[0] != nullptr);
        check_positions(record, text.c_str(), length);
    }

    match_record by_hand = record;
    by_hand.plan = nullptr;
    const int found_by_hand = regexp_match(&by_hand, text.c_str());
    check(found_by_hand == found);
    if (found) check(same_positions(record, by_hand));
    return 0;
}
