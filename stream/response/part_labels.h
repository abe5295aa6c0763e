// The charset named in the part heads of a byteranges body translated in
// place. Every part head names the server's page, and once the parts are
// translated they are in the client's, so each label is rewritten as it
// passes, in as many bytes as it had: the parts' offsets and the body's
// length stay the server's. A part head is known by its delimiter line and
// the Content-Type line that the first part has right behind it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct part_labels {
    // The delimiter line, the Content-Type line up to its label (the
    // charset parameter and the ';' before it), and the label as the first
    // part has it.
    std::string pattern;
    std::string relabelled;      // what the label becomes, blanks filling it out
    std::vector<int> fallback;   // for each matched length, the longest match it leaves on a mismatch
    int label_start = 0;         // where the label begins in pattern
    int matched = 0;             // pattern bytes matched so far, across blocks
};

// Sets p up from the body's boundary, its first part head (as it lies at
// the body's start, delimiter line included) and the client's charset name
// (empty: the parameter is blanked). False when that head has no
// Content-Type line right behind its delimiter line, or the line names no
// charset: then there is nothing to rewrite.
bool start_part_labels(part_labels& p, std::string_view boundary, std::string_view first_head,
                       std::string_view client_name);
// Rewrites, in the length bytes at data, the labels that p finds, a label
// split between blocks included.
void relabel_parts(part_labels& p, char* data, int length);
