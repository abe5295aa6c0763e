/*
 * Turns configured host texts into socket addresses: the upstream's are stored in the process
 * record, while a listening IPv6 socket is handed to the caller.
 */
#include "control/listen_addresses.h"

#include <vector>

#include "control/settings.h"
#include "platform/socket.h"
#include "platform/socket_address.h"

std::string bracketed_host(const std::string& host) {
    // "::1" becomes "[::1]"; text already in brackets comes back unchanged.
    if (!is_ipv6_text(host) || host.front() == '[') return host;
    return "[" + host + "]";
}

bool resolve_upstream_addresses(const std::string& host, std::uint16_t port) {
    std::vector<socket_address> found;
    if (!resolve_host_addresses(host, port, found)) return false;
    std::uint32_t only_ipv4 = 0;
    // Only a lone IPv4 result goes into proxy_address; a single IPv6 address takes the list below.
    if (found.size() == 1 && address_ipv4(found.front(), &only_ipv4)) {
        process.proxy_address = only_ipv4;
        return true;
    }
    process.proxy_addresses = std::move(found);
    return true;
}

int open_ipv6_listener(const std::string& address, std::uint16_t port, int backlog, std::string& listen_text) {
    std::vector<socket_address> found;
    if (address == "::" || address == "[::]") {
        found.push_back(ipv6_any(port));
    } else if (!resolve_host_addresses(address, port, found)) {
        return NO_SOCKET;
    }
    owned_socket s(socket_create_tcp_for(found.front()));
    if (!s.valid()) return NO_SOCKET;
    socket_set_reuse_address(s.get());
    socket_set_keepalive(s.get());
    // The IPv6-only flag must be set before the bind; without it a socket on "::" could also claim
    // the IPv4 side of the port.
    if (!socket_set_ipv6_only(s.get()) || !socket_bind_address(s.get(), found.front()) ||
        !socket_listen(s.get(), backlog)) {
        return NO_SOCKET;
    }
    listen_text = address_text(found.front());
    // Ownership passes to the caller here.
    return s.release();
}
