/*
 * Turns the option texts into address ranges and port lists, and answers whether an address or
 * port is covered by them. Addresses are compared as 16 bytes, with IPv4 in its IPv6-mapped form,
 * so one masked comparison serves both families. load_forward_rules() fills one shared object that
 * is later read by reference without a lock, so it has to finish before client threads start.
 */
#include "net/forward_rules.h"

#include <cstdio>
#include <string>

#include "control/settings.h"

namespace {

constexpr std::string_view LIST_SEPARATORS = " \t,";

// Mapped IPv4 is ten zero bytes, two 0xff bytes, then the four address bytes.
bool is_ipv4_mapped(const ip_bytes& a) {
    for (int i = 0; i < 10; ++i) {
        if (a.b[i] != 0) return false;
    }
    return a.b[10] == 0xff && a.b[11] == 0xff;
}

void mask_to_prefix(ip_bytes& a, int prefix) {
    for (int i = 0; i < 16; ++i) {
        const int keep = prefix - i * 8;
        if (keep >= 8) continue;
        a.b[i] = keep <= 0 ? 0 : static_cast<unsigned char>(a.b[i] & (0xff << (8 - keep)));
    }
}

// A decimal number of at most five digits, no more than limit.
bool parse_decimal(std::string_view text, int limit, int& number) {
    // Five digits are enough for 65535 and keep the sum below from overflowing an int.
    if (text.empty() || text.size() > 5) return false;
    number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    return number <= limit;
}

bool parse_range(std::string_view entry, address_range& r) {
    const std::size_t slash = entry.find('/');
    if (!ip_from_text(std::string(entry.substr(0, slash)), r.base)) return false;
    const bool v4 = is_ipv4_mapped(r.base);
    // An entry without a slash is a single address, so all 128 bits must match.
    r.prefix = 128;
    if (slash != std::string_view::npos) {
        if (!parse_decimal(entry.substr(slash + 1), v4 ? 32 : 128, r.prefix)) return false;
        if (v4) r.prefix += 96;
    }
    mask_to_prefix(r.base, r.prefix);
    return true;
}

// Calls take(entry) for every entry of the list; false when one fails.
template <typename Take>
bool each_entry(std::string_view text, Take take) {
    // An empty or blank list succeeds without calling take. An empty AllowFrom therefore admits no
    // client, and an empty ForwardConnect opens no port.
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(LIST_SEPARATORS);
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const std::size_t end = text.find_first_of(LIST_SEPARATORS);
        if (!take(text.substr(0, end))) return false;
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    return true;
}

bool in_range(const ip_bytes& a, const address_range& r) {
    ip_bytes masked = a;
    mask_to_prefix(masked, r.prefix);
    for (int i = 0; i < 16; ++i) {
        if (masked.b[i] != r.base.b[i]) return false;
    }
    return true;
}

// The ranges no browser reaches unless the owner says so.
const char* const INNER_RANGES =
    "0.0.0.0/8 10.0.0.0/8 100.64.0.0/10 127.0.0.0/8 169.254.0.0/16 172.16.0.0/12 192.168.0.0/16 "
    "::/128 ::1/128 fe80::/10 fc00::/7";

forward_rules rules_in_force;

}  // namespace

bool parse_address_ranges(std::string_view text, std::vector<address_range>& out) {
    std::vector<address_range> ranges;
    const bool read = each_entry(text, [&ranges](std::string_view entry) {
        address_range r;
        if (!parse_range(entry, r)) return false;
        ranges.push_back(r);
        return true;
    });
    if (read) out = std::move(ranges);
    return read;
}

bool parse_port_list(std::string_view text, std::vector<std::uint16_t>& out) {
    std::vector<std::uint16_t> ports;
    const bool read = each_entry(text, [&ports](std::string_view entry) {
        int port = 0;
        if (!parse_decimal(entry, 65535, port) || port == 0) return false;
        ports.push_back(static_cast<std::uint16_t>(port));
        return true;
    });
    if (read) out = std::move(ports);
    return read;
}

bool in_ranges(const ip_bytes& a, const std::vector<address_range>& ranges) {
    for (const address_range& r : ranges) {
        if (in_range(a, r)) return true;
    }
    return false;
}

bool is_inner_address(const ip_bytes& a) {
    // Parsed once, on the first call; C++ makes this initialisation safe when several client
    // threads arrive together.
    static const std::vector<address_range> inner = [] {
        std::vector<address_range> ranges;
        parse_address_ranges(INNER_RANGES, ranges);
        return ranges;
    }();
    return in_ranges(a, inner);
}

bool target_allowed(const forward_rules& rules, const ip_bytes& a) {
    return !is_inner_address(a) || in_ranges(a, rules.inner_targets);
}

bool connect_port_allowed(const forward_rules& rules, std::uint16_t port) {
    for (std::uint16_t p : rules.connect_ports) {
        if (p == port) return true;
    }
    return false;
}

bool load_forward_rules() {
    forward_rules r;
    const struct {
        const char* name;
        bool read;
    } checks[] = {
        {"AllowFrom", parse_address_ranges(options.AllowFrom, r.clients)},
        {"ForwardAllow", parse_address_ranges(options.ForwardAllow, r.inner_targets)},
        {"ForwardConnect", parse_port_list(options.ForwardConnect, r.connect_ports)},
    };
    // All three lists are already parsed at this point, but only the first failing option is
    // reported.
    for (const auto& c : checks) {
        if (!c.read) {
            std::fprintf(stderr, "%s does not read as a list\n", c.name);
            return false;
        }
    }
    // Replaced only after every list has been read, so a bad option leaves the earlier rules
    // whole.
    rules_in_force = std::move(r);
    return true;
}

const forward_rules& forward_rules_in_force() { return rules_in_force; }
