// Test helpers that look at a compiled program and run one match.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "regexp/program.h"
#include "regexp/regexp.h"

// The top-level RX_FINISH is always the program's last node.
inline std::size_t program_size(const regexp* compiled) {
    const unsigned char* node = compiled->program + 1;
    while (node_op(node) != RX_FINISH) node = next_node(node);
    return static_cast<std::size_t>(node - compiled->program) + RX_NODE_HEADER;
}

inline std::vector<unsigned char> program_bytes(const regexp* compiled) {
    return {compiled->program, compiled->program + program_size(compiled)};
}

struct match_span {
    long start;
    long end;
    bool operator==(const match_span&) const = default;
};

// Span of group n after a match, or nullopt when the group took no part.
inline std::optional<match_span> group_span(const match_record& record, const char* text, int n) {
    if (!record.group_start[n] || !record.group_end[n]) return std::nullopt;
    return match_span{record.group_start[n] - text, record.group_end[n] - text};
}

// Compiles and matches once; nullopt when there is no match.
inline std::optional<match_span> find_match(const std::string& pattern, const std::string& text) {
    regexp_ptr compiled(regexp_compile(pattern.c_str()));
    if (!compiled) return std::nullopt;
    whole_match match;
    if (!find_whole_match(compiled.get(), text.c_str(), match)) return std::nullopt;
    return match_span{match.start - text.c_str(), match.end - text.c_str()};
}
