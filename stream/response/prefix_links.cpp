#include "stream/response/prefix_links.h"

#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"
#include "stream/request/client_rules.h"
#include "stream/response/head_edit.h"

namespace {

bool is_prefixed_field(std::string_view name) {
    return same_name(name, "Location") || same_name(name, "Content-Location");
}

// The value begins with the origin, and its path right after it.
bool begins_with_origin(std::string_view value, std::string_view origin) {
    return !origin.empty() && value.size() > origin.size() && same_name(value.substr(0, origin.size()), origin) &&
           value[origin.size()] == '/';
}

// Where in the value the prefix goes; npos when the link leads elsewhere.
std::size_t path_start(std::string_view value, const cycle_context& c) {
    if (value.size() >= 1 && value[0] == '/') return value.size() >= 2 && value[1] == '/' ? std::string_view::npos : 0;
    for (std::string_view origin : {c.upstream_origin, c.relay_origin, c.relay_ip_origin}) {
        if (begins_with_origin(value, origin)) return origin.size();
    }
    return std::string_view::npos;
}

// Edits the field line; returns the offset after it as it now stands.
std::size_t restore_in_line(stream_buffer& b, const cycle_context& c, std::string_view prefix,
                            const field_line& field) {
    const std::size_t next = field.end;
    if (!is_prefixed_field(field.name)) return next;
    const std::size_t path = path_start(field.value, c);
    if (path == std::string_view::npos) return next;
    const int at = static_cast<int>(field.value.data() - b.data + path);
    const std::optional<int> change = replace_in_head(b, at, 0, prefix);
    if (!change) return next;
    return static_cast<std::size_t>(static_cast<int>(next) + *change);
}

}  // namespace

void restore_path_prefix(stream_buffer& b, const cycle_context& c) {
    if (b.path_rule < 0 || c.page_rules == nullptr ||
        static_cast<std::size_t>(b.path_rule) >= c.page_rules->rules.size()) {
        return;
    }
    const client_rule& rule = c.page_rules->rules[static_cast<std::size_t>(b.path_rule)];
    if (rule.kind != RULE_PATH || rule.prefix.empty()) return;
    const std::string_view full = rule.prefix;
    // The site's path keeps the prefix's last slash.
    const std::string_view prefix = full.substr(0, full.size() - 1);
    edit_each_field([&b] { return head_text(b); },
                    [&](const field_line& f) { return restore_in_line(b, c, prefix, f); });
}
