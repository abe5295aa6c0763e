// Who may use the relay as a proxy, and where it may lead them: lists of
// address ranges ("127.0.0.0/8 ::1 192.168.1.7") and of ports, read once
// from the options.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/socket_address.h"

struct address_range {
    ip_bytes base;    // masked to the prefix
    int prefix = 0;   // leading bits of the 128 that must match
};

struct forward_rules {
    std::vector<address_range> clients;          // AllowFrom
    std::vector<address_range> inner_targets;    // ForwardAllow
    std::vector<std::uint16_t> connect_ports;    // ForwardConnect
};

// Entries apart by blanks or commas; an IPv4 prefix counts within IPv4.
// False (out unchanged) at an entry that is no address or range.
bool parse_address_ranges(std::string_view text, std::vector<address_range>& out);
bool parse_port_list(std::string_view text, std::vector<std::uint16_t>& out);
bool in_ranges(const ip_bytes& a, const std::vector<address_range>& ranges);
// Loopback, link-local, private, unique-local and unspecified addresses:
// the relay's own networks, which a browser must not reach by default.
bool is_inner_address(const ip_bytes& a);
bool target_allowed(const forward_rules& rules, const ip_bytes& a);
bool connect_port_allowed(const forward_rules& rules, std::uint16_t port);

// The rules of the options in force; false (logged to standard error)
// when an option does not read. Start-up calls it once before any client.
bool load_forward_rules();
const forward_rules& forward_rules_in_force();
