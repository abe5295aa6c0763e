// The page each client reads, chosen again for every request: the rules of
// the ClientPage lines in order, the first that matches; without one, the
// page of the listener the client came to, and without that the menu's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket_address.h"
#include "regexp/regexp.h"

enum client_rule_kind : int {
    RULE_AGENT = 0,   // the User-Agent matches a pattern
    RULE_ACCEPT = 1,  // Accept-Charset lists a charset with a weight above 0
    RULE_FROM = 2,    // the client's address lies in a range
    RULE_PATH = 3,    // the request's path begins with a prefix
};

struct client_rule {
    int kind = RULE_AGENT;  // a client_rule_kind
    int page = 0;           // the codepage_index the client then reads
    // RULE_AGENT: compiled once; matching only reads it, from any thread.
    std::shared_ptr<const regexp> agent;
    std::string label;      // RULE_ACCEPT: the charset as the rule names it
    // RULE_PATH: "/name/"; the relay takes it off the path, all but its last
    // slash, and puts it back in the links of the answer.
    std::string prefix;
    ip_bytes network;       // RULE_FROM: the range's first address ...
    int prefix_bits = 0;    // ... and how many of its leading bits count
};

// Fixed after start-up; the relay only reads it.
struct client_rules {
    std::vector<client_rule> rules;
};

// The page of the first rule the request head (as far as it is at hand)
// and the client's address (null: not known) match; fallback when none does.
int choose_client_page(const client_rules& r, std::string_view head, const ip_bytes* address, int fallback);
// Whether a rule reads the head's fields (User-Agent, Accept-Charset),
// which may come after the request's first receive.
bool rules_read_fields(const client_rules& r);
// The index of that rule; -1 when none matches.
int matching_client_rule(const client_rules& r, std::string_view head, const ip_bytes* address);

// Where the path of the request line at the start of head begins (after
// the method, and after scheme and authority of an absolute target); npos
// when the head does not hold it.
std::size_t request_path_offset(std::string_view head);
// Whether the path begins with the prefix (letters compared as they are).
bool path_has_prefix(std::string_view path, std::string_view prefix);

// Whether an Accept-Charset value lists the charset with a weight above 0;
// "*" names no charset of its own.
bool accepts_charset(std::string_view accept_charset, std::string_view label);
// Whether the address lies in the range.
bool in_network(const ip_bytes& address, const ip_bytes& network, int prefix_bits);
