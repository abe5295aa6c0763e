// Addresses of either family (IPv4, IPv6) for the sockets that need more
// than the IPv4 calls of socket.h: the IPv6 listener, an IPv6 or named
// upstream host, peers of either family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"

// Room for the system's largest socket address; filled by the calls here.
struct socket_address {
    alignas(8) unsigned char storage[128] = {};
    std::uint32_t length = 0;
};

// A host text without the brackets an IPv6 address may be written in.
std::string host_without_brackets(const std::string& host);
// True when the text (brackets allowed) is an IPv6 address.
bool is_ipv6_text(const std::string& host);
// Every address of the host for the port, in the order the resolver gives
// them; false when there is none.
bool resolve_host_addresses(const std::string& host, std::uint16_t port, std::vector<socket_address>& out);
// The IPv4 address of an IPv4 entry; false for another family.
bool address_ipv4(const socket_address& a, std::uint32_t* address_be);
// "[::1]:8080" or "127.0.0.1:8080".
std::string address_text(const socket_address& a);
// [::] on the port.
socket_address ipv6_any(std::uint16_t port);

// A TCP socket of the address's family, close-on-exec.
socket_t socket_create_tcp_for(const socket_address& a);
bool socket_bind_address(socket_t s, const socket_address& a);
// An IPv6 socket that takes IPv6 only, so that an IPv4 socket beside it
// keeps the IPv4 clients.
bool socket_set_ipv6_only(socket_t s);
bool socket_connect_address(socket_t s, const socket_address& a);
// For an event loop: a socket of the address's family that never blocks,
// and a connect on it that is under way (or done) when this returns true;
// the socket turns writable when it ends.
socket_t socket_create_tcp_nonblocking_for(const socket_address& a);
bool socket_connect_start_address(socket_t s, const socket_address& a);
// Accepts a client of either family; its address (an IPv4-mapped one as
// IPv4) goes into peer_text, which the caller sizes (64 bytes do).
socket_t socket_accept_any(socket_t s, char* peer_text, std::size_t peer_size);
// The same for an event loop: it never waits (NO_SOCKET with the
// would-block error when no client is queued), the accepted socket never
// blocks either, and *address_key is the IPv4 address (network byte order),
// or for an IPv6 one its 16 bytes folded into 4, by which admission counts
// a client address.
socket_t socket_accept_any_now(socket_t s, char* peer_text, std::size_t peer_size, std::uint32_t* address_key);

// An address of either family as 16 bytes, IPv4 as the IPv4-mapped IPv6
// address (::ffff:a.b.c.d), so that one range check serves both.
struct ip_bytes {
    unsigned char b[16] = {};
};

// An address written as text (IPv6 brackets allowed); false when the text
// is no address.
bool ip_from_text(const std::string& text, ip_bytes& out);
// The address of an IPv4 or IPv6 entry; false for another family.
bool address_ip(const socket_address& a, ip_bytes& out);
// The address of the socket's peer; false when it has none.
bool socket_peer_address(socket_t s, socket_address& out);
// Two connected stream sockets of the local family, close-on-exec: a
// thread of the relay can sit at either end as at a client's socket.
bool socket_pair_local(socket_t& first, socket_t& second);
