#include "stream/response/part_labels.h"

#include <utility>

#include "stream/framing/http_fields.h"

namespace {

// Longer part heads are left as they are.
constexpr std::size_t PATTERN_LIMIT = 512;

std::size_t find_name(std::string_view text, std::string_view name) {
    for (std::size_t at = 0; at + name.size() <= text.size(); ++at) {
        if (same_name(text.substr(at, name.size()), name)) return at;
    }
    return std::string_view::npos;
}

// "charset=NAME" or "charset="NAME"" at the start of text: its length.
std::size_t label_length(std::string_view text) {
    constexpr std::size_t parameter = sizeof("charset=") - 1;
    const bool quoted = text.size() > parameter && text[parameter] == '"';
    std::size_t end = parameter + (quoted ? 1 : 0);
    while (end < text.size() && text[end] != '"' && text[end] != ';' && text[end] != ' ' && text[end] != '\t') ++end;
    if (quoted) return end < text.size() && text[end] == '"' ? end + 1 : 0;
    return end;
}

std::vector<int> fallback_of(std::string_view pattern) {
    std::vector<int> f(pattern.size() + 1, 0);
    int k = 0;
    for (std::size_t i = 1; i < pattern.size(); ++i) {
        while (k > 0 && pattern[i] != pattern[static_cast<std::size_t>(k)]) k = f[static_cast<std::size_t>(k)];
        if (pattern[i] == pattern[static_cast<std::size_t>(k)]) ++k;
        f[i + 1] = k;
    }
    return f;
}

}  // namespace

bool start_part_labels(part_labels& p, std::string_view boundary, std::string_view first_head,
                       std::string_view client_name) {
    if (boundary.empty()) return false;
    const std::string delimiter = "--" + std::string(boundary) + "\r\n";
    const std::size_t at = first_head.find(delimiter);
    if (at == std::string_view::npos) return false;
    std::string_view line = first_head.substr(at + delimiter.size());
    line = line.substr(0, line.find("\r\n"));
    constexpr std::string_view TYPE_NAME = "Content-Type:";
    if (line.size() < TYPE_NAME.size() || !same_name(line.substr(0, TYPE_NAME.size()), TYPE_NAME)) return false;
    const std::size_t parameter = find_name(line, "charset=");
    if (parameter == std::string_view::npos) return false;
    const std::size_t length = label_length(line.substr(parameter));
    if (length == 0 || delimiter.size() + parameter + length > PATTERN_LIMIT) return false;

    // The label is the parameter with the ';' in front of it, so that a
    // blanked one leaves the bare media type.
    std::size_t start = parameter;
    while (start > 0 && (line[start - 1] == ' ' || line[start - 1] == '\t')) --start;
    start = start > 0 && line[start - 1] == ';' ? start - 1 : parameter;
    const std::string_view label = line.substr(start, parameter + length - start);
    const bool quoted = label.back() == '"';
    std::string relabelled;
    if (!client_name.empty()) {
        relabelled = std::string(line.substr(start, parameter - start)) + "charset=" + (quoted ? "\"" : "") +
                     std::string(client_name) + (quoted ? "\"" : "");
    }
    // A name that does not fit blanks the parameter: the part then names
    // no page rather than a wrong one.
    if (relabelled.size() > label.size()) relabelled.clear();
    relabelled.resize(label.size(), ' ');

    p.pattern = delimiter + std::string(line.substr(0, parameter + length));
    p.relabelled = std::move(relabelled);
    p.fallback = fallback_of(p.pattern);
    p.label_start = static_cast<int>(delimiter.size() + start);
    p.matched = 0;
    return true;
}

void relabel_parts(part_labels& p, char* data, int length) {
    const int whole = static_cast<int>(p.pattern.size());
    for (int i = 0; i < length; ++i) {
        const char byte = data[i];
        while (p.matched > 0 && byte != p.pattern[static_cast<std::size_t>(p.matched)]) {
            p.matched = p.fallback[static_cast<std::size_t>(p.matched)];
        }
        if (byte != p.pattern[static_cast<std::size_t>(p.matched)]) continue;
        // Within the label each byte is rewritten as it matches: its first
        // bytes may have left with an earlier block. Parts of one body name
        // one page, so a label that begins as the first part's ends so too.
        if (p.matched >= p.label_start) data[i] = p.relabelled[static_cast<std::size_t>(p.matched - p.label_start)];
        if (++p.matched == whole) p.matched = 0;
    }
}
