/*
 * Turns the text of Listen and ClientPage lines into listen_line and client_rule records, or into
 * a message saying what is wrong. The two plural functions cut a text into lines and hand each to
 * its single-line parser, which peels words off a string_view and passes them to small checkers
 * for port, address, range, path and page. Words are views into the caller's text, copied only
 * when stored in a record or quoted in a message. The first bad line ends the parse.
 */
#include "control/client_page_lines.h"

#include "codepage/codepage.h"
#include "control/config.h"
#include "platform/socket_address.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The first word and what follows it, trimmed.
std::string_view take_word(std::string_view& text) {
    text = trimmed(text);
    // Text without any word gives an empty word and leaves text empty, which the callers test
    // instead of a separate flag.
    std::size_t length = 0;
    while (length < text.size() && !is_blank(text[length])) ++length;
    const std::string_view word = text.substr(0, length);
    text = trimmed(text.substr(length));
    return word;
}

// The last word, taken off the end.
std::string_view take_last_word(std::string_view& text) {
    text = trimmed(text);
    // Scans back from the end, so blanks earlier in the text stay: "Mozilla/4 Win 1251" gives
    // "1251" and leaves "Mozilla/4 Win".
    std::size_t start = text.size();
    while (start > 0 && !is_blank(text[start - 1])) --start;
    const std::string_view word = text.substr(start);
    text = trimmed(text.substr(0, start));
    return word;
}

// Goes through the number a CFG_PAGE value would give, so a page is spelled here as in the
// configuration file; page is written only on success.
bool client_page_of(std::string_view word, int& page, std::string& why) {
    std::int32_t number = 0;
    if (!config_page_number(word, number)) {
        why = "'" + std::string(word) + "' is not a code page";
        return false;
    }
    page = client_codepage_from_number(number);
    return true;
}

bool port_of(std::string_view text, std::uint16_t& port) {
    // Five characters at most keep value within 99999, so the sum cannot overflow before the range
    // check. Leading zeros pass: "00080" is 80.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool address_of(std::string_view text, std::string& address) {
    ip_bytes ip;
    // An IPv6 address must stand in brackets, since its own colons could not be told from the one
    // before the port.
    const bool bracketed = text.size() > 2 && text.front() == '[' && text.back() == ']';
    const bool dotted = text.find(':') == std::string_view::npos;
    if ((!bracketed && !dotted) || !ip_from_text(std::string(text), ip)) return false;
    address.assign(text == "0.0.0.0" ? std::string_view{} : text);
    return true;
}

// "a.b.c.d/n", "[v6]/n" or a bare address (every bit counts); an IPv4 range
// is held as its IPv4-mapped IPv6 one.
bool range_of(std::string_view text, client_rule& rule) {
    const std::size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    if (!ip_from_text(address, rule.network)) return false;
    const bool ipv4 = address.find(':') == std::string::npos;
    int bits = ipv4 ? 32 : 128;
    if (slash != std::string_view::npos) {
        std::uint16_t given = 0;
        const std::string_view digits = text.substr(slash + 1);
        // port_of refuses 0, but /0 is a valid range covering every address, so it is taken apart.
        // The other lengths borrow port_of for its digit check, and the limit of 32 or 128
        // follows.
        if (digits == "0") {
            given = 0;
        } else if (!port_of(digits, given) || given > bits) {
            return false;
        }
        bits = given;
    }
    rule.prefix_bits = ipv4 ? bits + 96 : bits;
    return true;
}

// "/name/" and deeper ones: a slash at both ends, something between,
// nothing that would end the request target.
bool path_prefix_of(std::string_view text) {
    if (text.size() < 3 || text.front() != '/' || text.back() != '/') return false;
    for (char c : text) {
        if (is_blank(c) || c == '?' || c == '#' || c < ' ') return false;
    }
    return true;
}

// Fills the part of rule that belongs to kind. The kind is stored before the value is checked, so
// after false the rule is half filled and must not be used.
bool condition_of(std::string_view kind, std::string_view value, client_rule& rule, std::string& why) {
    if (kind == "agent") {
        rule.kind = RULE_AGENT;
        // The pattern is compiled once, here, and handed to rule.agent with its deleter; a null
        // result means it did not compile.
        rule.agent.reset(regexp_compile(std::string(value).c_str()), regexp_deleter{});
        if (rule.agent != nullptr) return true;
        why = "'" + std::string(value) + "' is not a pattern";
        return false;
    }
    if (kind == "accept") {
        rule.kind = RULE_ACCEPT;
        rule.label.assign(value);
        // The one failure that leaves why unset; parse_client_page_line then supplies the message
        // about the charset.
        return !value.empty() && value.find(' ') == std::string_view::npos;
    }
    if (kind == "from") {
        rule.kind = RULE_FROM;
        if (range_of(value, rule)) return true;
        why = "'" + std::string(value) + "' is not an address range (a.b.c.d/n or [v6]/n)";
        return false;
    }
    if (kind == "path") {
        rule.kind = RULE_PATH;
        rule.prefix.assign(value);
        if (path_prefix_of(value)) return true;
        why = "'" + std::string(value) + "' is not a path prefix (/name/)";
        return false;
    }
    why = "'" + std::string(kind) + "' is not agent, accept, from or path";
    return false;
}

}  // namespace

bool parse_listen_line(std::string_view text, listen_line& out, std::string& why) {
    out = listen_line{};
    const std::string_view where = take_word(text);
    // The last colon parts address and port, so "[::1]:8080" splits into "[::1]" and "8080".
    // Without a colon the whole word is the port and the address stays empty.
    const std::size_t colon = where.rfind(':');
    const std::string_view port = colon == std::string_view::npos ? where : where.substr(colon + 1);
    if (!port_of(port, out.port) ||
        (colon != std::string_view::npos && !address_of(where.substr(0, colon), out.address))) {
        why = "'" + std::string(where) + "' is not [ADDR:]PORT (a port from 1 to 65535)";
        return false;
    }
    // The page is optional: out.page then keeps the MENU_PAGE it was reset to.
    if (text.empty()) return true;
    const std::string_view page = take_word(text);
    if (!text.empty()) {
        why = "'" + std::string(text) + "' follows the page";
        return false;
    }
    return client_page_of(page, out.page, why);
}

bool parse_client_page_line(std::string_view text, client_rule& out, std::string& why) {
    out = client_rule{};
    const std::string_view kind = take_word(text);
    // The page is taken from the end before the value is looked at, so an agent pattern may
    // contain blanks. With only two words, as in "agent 1251", nothing is left between them and
    // the line is refused.
    const std::string_view page = take_last_word(text);
    if (kind.empty() || page.empty() || text.empty()) {
        why = "'" + std::string(kind) + " " + std::string(text) + "' is not a condition and a page";
        return false;
    }
    if (!condition_of(kind, text, out, why)) {
        // Works only if why came in empty, since an older message would be kept in place of this
        // one.
        if (why.empty()) why = "'" + std::string(text) + "' is not one charset";
        return false;
    }
    return client_page_of(page, out.page, why);
}

bool parse_listen_lines(std::string_view text, std::vector<listen_line>& out, std::string& why) {
    out.clear();
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // The last line needs no line end: without one, the rest is taken whole and text becomes
        // empty, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty()) continue;
        listen_line l;
        // On failure out still holds the lines before the bad one, so the caller has to go by the
        // return value.
        if (!parse_listen_line(line, l, why)) return false;
        out.push_back(l);
    }
    return true;
}

bool parse_client_page_lines(std::string_view text, client_rules& out, std::string& why) {
    out.rules.clear();
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty()) continue;
        client_rule rule;
        if (!parse_client_page_line(line, rule, why)) return false;
        // Rules are kept in the order of their lines.
        out.rules.push_back(std::move(rule));
    }
    return true;
}
