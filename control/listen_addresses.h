// The addresses of either family start-up works with: the upstream host's,
// in the order they are tried, and the IPv6 listening sockets.
#pragma once

#include <cstdint>
#include <string>

// An IPv6 address as a Host field or an address:port text writes it: in
// brackets. Other hosts as they are.
std::string bracketed_host(const std::string& host);
// Fills proxy_address, or proxy_addresses with every address of an IPv6
// or named host in order; false when the host has none.
bool resolve_upstream_addresses(const std::string& host, std::uint16_t port);
// The IPv6 listening socket for the address text ("[::1]", "::"), taking
// IPv6 only; NO_SOCKET (the error left in socket_last_error) on failure.
// Its text as address:port goes to listen_text.
int open_ipv6_listener(const std::string& address, std::uint16_t port, int backlog, std::string& listen_text);
