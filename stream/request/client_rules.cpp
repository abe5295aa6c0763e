/*
 * Picks the codepage for a request by trying the rules in order against its head and the client's
 * address. choose_client_page asks matching_client_rule for the first rule that matches and takes
 * its page, or the fallback without one. rule_matches hands each kind of rule to its own test, and
 * a rule or request that lacks what the test needs counts as no match, not as an error. Nothing is
 * kept between calls, so the answer depends only on the arguments.
 */
#include "stream/request/client_rules.h"

#include "codepage/charset_labels.h"
#include "regexp/pattern_search.h"
#include "stream/framing/field_lines.h"
#include "stream/framing/http_fields.h"

namespace {

// The longest User-Agent a pattern is tried on; the rest of a longer one
// is not looked at.
constexpr std::size_t AGENT_TEXT_SIZE = 512;

bool is_space(char ch) { return ch == ' ' || ch == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A weight of zero: "0", "0.", "0.0" up to "0.000".
bool zero_weight(std::string_view parameters) {
    while (!parameters.empty()) {
        const std::size_t end = parameters.find(';');
        const std::string_view parameter = trimmed(parameters.substr(0, end));
        parameters = end == std::string_view::npos ? std::string_view{} : parameters.substr(end + 1);
        // Parameters other than q are passed over; the first q decides. In "level=1; q=0.0" the
        // level is skipped and "0.0" gives true, while "q=0.5" stops at the 5 and gives false.
        if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=') continue;
        const std::string_view weight = trimmed(parameter.substr(2));
        if (weight.empty() || weight.front() != '0') return false;
        for (char ch : weight.substr(1)) {
            if (ch != '.' && ch != '0') return false;
        }
        return true;
    }
    return false;
}

// Two labels name one charset: the same page, or the same text.
bool same_charset(std::string_view a, std::string_view b) {
    const int page = codepage_from_label(a, "");
    // Two labels that are both unknown would give equal page numbers, so an unknown page proves
    // nothing and the names themselves are compared.
    if (page != CODEPAGE_UNKNOWN && page == codepage_from_label(b, "")) return true;
    return same_name(a, b);
}

bool agent_matches(const regexp& pattern, std::string_view head) {
    const std::string_view agent = first_field_value(head, "User-Agent");
    // A missing User-Agent matches no rule, not even one whose pattern would accept an empty text.
    if (agent.empty()) return false;
    char text[AGENT_TEXT_SIZE];
    // One byte is kept for the terminating zero: 511 characters are copied whole, and of 600 the
    // first 511. The copy is needed because a view into the head has no zero at its end.
    const std::size_t length = agent.size() < sizeof text ? agent.size() : sizeof text - 1;
    agent.copy(text, length);
    text[length] = '\0';
    text_stretch found;
    return find_pattern(&pattern, text, found);
}

bool rule_matches(const client_rule& rule, std::string_view head, const ip_bytes* address) {
    switch (rule.kind) {
        case RULE_AGENT:
            return rule.agent != nullptr && agent_matches(*rule.agent, head);
        case RULE_ACCEPT:
            return accepts_charset(first_field_value(head, "Accept-Charset"), rule.label);
        case RULE_FROM:
            return address != nullptr && in_network(*address, rule.network, rule.prefix_bits);
        case RULE_PATH: {
            const std::size_t path = request_path_offset(head);
            return path != std::string_view::npos && path_has_prefix(head.substr(path), rule.prefix);
        }
        default:
            return false;
    }
}

}  // namespace

bool accepts_charset(std::string_view accept_charset, std::string_view label) {
    while (!accept_charset.empty()) {
        const std::size_t end = accept_charset.find(',');
        const std::string_view item = accept_charset.substr(0, end);
        accept_charset = end == std::string_view::npos ? std::string_view{} : accept_charset.substr(end + 1);
        const std::size_t semicolon = item.find(';');
        const std::string_view name = trimmed(item.substr(0, semicolon));
        // The first item that names the charset decides, and "*" is passed over: for "utf-8;q=0,
        // *" the label utf-8 is refused by its own item.
        if (name.empty() || name == "*" || !same_charset(name, label)) continue;
        return semicolon == std::string_view::npos || !zero_weight(item.substr(semicolon + 1));
    }
    return false;
}

bool in_network(const ip_bytes& address, const ip_bytes& network, int prefix_bits) {
    for (int bit = 0; bit < prefix_bits && bit < 128; bit += 8) {
        const int left = prefix_bits - bit;
        // The last byte may count in part. With 20 prefix bits the first two bytes compare whole,
        // and at bit 16 four are left, giving the mask 0xF0. With 0 bits the loop does not run and
        // every address matches.
        const unsigned mask = left >= 8 ? 0xFFu : (0xFFu << (8 - left)) & 0xFFu;
        if (((address.b[bit / 8] ^ network.b[bit / 8]) & mask) != 0) return false;
    }
    return true;
}

int matching_client_rule(const client_rules& r, std::string_view head, const ip_bytes* address) {
    for (std::size_t i = 0; i < r.rules.size(); ++i) {
        if (rule_matches(r.rules[i], head, address)) return static_cast<int>(i);
    }
    return -1;
}

bool rules_read_fields(const client_rules& r) {
    for (const client_rule& rule : r.rules) {
        // The other kinds need only the address or the request line, so a head need not be held
        // back for them.
        if (rule.kind == RULE_AGENT || rule.kind == RULE_ACCEPT) return true;
    }
    return false;
}

int choose_client_page(const client_rules& r, std::string_view head, const ip_bytes* address, int fallback) {
    const int rule = matching_client_rule(r, head, address);
    return rule < 0 ? fallback : r.rules[static_cast<std::size_t>(rule)].page;
}

std::size_t request_path_offset(std::string_view head) {
    const std::size_t line_end = head.find('\n');
    const std::string_view line = head.substr(0, line_end);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::string_view::npos;
    std::size_t at = space + 1;
    const std::size_t scheme = line.find("://", at);
    const std::size_t target_end = line.find(' ', at);
    if (scheme != std::string_view::npos && scheme < target_end && line.substr(at, 1) != "/") {
        at = line.find('/', scheme + 3);
        if (at == std::string_view::npos || at > target_end) return std::string_view::npos;
    }
    return at < line.size() && line[at] == '/' ? at : std::string_view::npos;
}

bool path_has_prefix(std::string_view path, std::string_view prefix) {
    // An empty prefix would match every path, so it matches none.
    return !prefix.empty() && path.substr(0, prefix.size()) == prefix;
}
