/*
 * Judges single bytes and single lines of a message head, giving a fault code or FIELD_FINE.
 * Neither check keeps state: the caller of byte_fault tells it whether the byte before was a CR,
 * and field_line_fault sees one line at a time.
 */
#include "stream/field_rules.h"

field_fault byte_fault(char byte, bool after_cr) {
    // Tested first, so a control byte right after a CR counts as a bare CR, and so does a second
    // CR in a row.
    if (after_cr && byte != '\n') return FIELD_BARE_CR;
    // Unsigned, or bytes from 0x80 up would compare as below 0x20 where char is signed.
    const auto u = static_cast<unsigned char>(byte);
    if (u == '\t' || u == '\r' || u == '\n') return FIELD_FINE;
    if (u < 0x20 || u == 0x7F) return FIELD_CONTROL_BYTE;
    return FIELD_FINE;
}

field_fault field_line_fault(std::string_view line) {
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return FIELD_OBS_FOLD;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return FIELD_FINE;
    const char before = line[colon - 1];
    if (before == ' ' || before == '\t') return FIELD_BLANK_NAME;
    return FIELD_FINE;
}

const char* field_fault_text(field_fault fault) {
    switch (fault) {
    case FIELD_CONTROL_BYTE:
        return "control byte in a field";
    case FIELD_BARE_CR:
        return "CR without LF";
    case FIELD_OBS_FOLD:
        return "folded field line";
    case FIELD_BLANK_NAME:
        return "blank before a field's colon";
    case FIELD_BAD_LENGTH:
        return "invalid or differing Content-Length";
    case FIELD_LENGTH_AND_CODING:
        return "Content-Length with Transfer-Encoding";
    case FIELD_CODING_NOT_CHUNKED:
        return "Transfer-Encoding not ending in chunked";
    case FIELD_HEAD_TOO_LARGE:
        return "head over HeadLimit";
    default:
        return "none";
    }
}
