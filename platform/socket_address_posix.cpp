/*
 * Carries IPv4 and IPv6 addresses in one raw buffer, so that binding, connecting and range checks
 * work the same way for both families. The family is read back from the stored bytes and decides
 * how the rest is interpreted. An address comes from the resolver, from ipv6_any or from
 * getpeername; it picks the family of a new socket and is then handed to bind or connect on that
 * socket. Accepted clients take another path: accept4 fills a system structure, from which the
 * peer text and the admission key are made.
 */
#include "platform/socket_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

const sockaddr* as_sockaddr(const socket_address& a) { return reinterpret_cast<const sockaddr*>(a.storage); }

// An empty address has length 0 and reads as AF_UNSPEC, so it matches neither IP family and its
// zeroed bytes are not interpreted.
int family_of(const socket_address& a) { return a.length >= sizeof(sa_family_t) ? as_sockaddr(a)->sa_family : AF_UNSPEC; }

socket_address from_sockaddr(const sockaddr* s, std::size_t length) {
    socket_address a;
    // An address that does not fit gives an empty one (length 0) instead of a truncated one that
    // could pass for valid.
    if (length > sizeof a.storage) return a;
    std::memcpy(a.storage, s, length);
    a.length = static_cast<std::uint32_t>(length);
    return a;
}

// The address of an IPv6 peer, an IPv4-mapped one written as IPv4.
void ipv6_peer_text(const sockaddr_in6& peer, char* out, std::size_t size) {
    if (IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr)) {
        in_addr v4{};
        std::memcpy(&v4, peer.sin6_addr.s6_addr + 12, sizeof v4);
        inet_ntop(AF_INET, &v4, out, static_cast<socklen_t>(size));
        return;
    }
    inet_ntop(AF_INET6, &peer.sin6_addr, out, static_cast<socklen_t>(size));
}

}  // namespace

std::string host_without_brackets(const std::string& host) {
    // Both brackets must be present: "[::1]" gives "::1", while "[::1" comes back unchanged. The
    // size test also keeps front and back away from an empty string.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool is_ipv6_text(const std::string& host) {
    in6_addr parsed{};
    return inet_pton(AF_INET6, host_without_brackets(host).c_str(), &parsed) == 1;
}

bool resolve_host_addresses(const std::string& host, std::uint16_t port, std::vector<socket_address>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host_without_brackets(host).c_str(), service.c_str(), &hints, &found) != 0) return false;
    for (const addrinfo* i = found; i != nullptr; i = i->ai_next) {
        // Entries are appended, so out has to come in empty if the result is to speak for this
        // host alone.
        if (i->ai_family == AF_INET || i->ai_family == AF_INET6) out.push_back(from_sockaddr(i->ai_addr, i->ai_addrlen));
    }
    freeaddrinfo(found);
    return !out.empty();
}

bool address_ipv4(const socket_address& a, std::uint32_t* address_be) {
    if (family_of(a) != AF_INET) return false;
    *address_be = reinterpret_cast<const sockaddr_in*>(a.storage)->sin_addr.s_addr;
    return true;
}

std::string address_text(const socket_address& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (family_of(a) == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a.storage);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        // The brackets keep the colon before the port apart from the colons of the address.
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    if (family_of(a) == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(a.storage);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    return "?";
}

socket_address ipv6_any(std::uint16_t port) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    // The size passed here becomes the length that bind receives later; flow and scope stay zero.
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&any), sizeof any);
}

socket_t socket_create_tcp_for(const socket_address& a) {
    // The family comes from the address, so a later bind or connect with the same address matches
    // the socket. Setting close-on-exec at creation leaves no moment in which a program started by
    // another thread could inherit it.
    const int s = socket(family_of(a), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? NO_SOCKET : s;
}

bool socket_bind_address(socket_t s, const socket_address& a) { return bind(s, as_sockaddr(a), a.length) == 0; }

bool socket_set_ipv6_only(socket_t s) {
    const int on = 1;
    // Has to be set before the bind; the system refuses the change on a bound socket.
    return setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
}

bool socket_connect_address(socket_t s, const socket_address& a) {
    int r;
    do {
        r = connect(s, as_sockaddr(a), a.length);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

socket_t socket_create_tcp_nonblocking_for(const socket_address& a) {
    const int s = socket(family_of(a), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    return s < 0 ? NO_SOCKET : s;
}

bool socket_connect_start_address(socket_t s, const socket_address& a) {
    if (connect(s, as_sockaddr(a), a.length) == 0) return true;
    // An interrupted connect carries on in the background just like one in progress. True
    // therefore does not mean connected: once the socket is writable, the outcome still has to be
    // read from it.
    return errno == EINPROGRESS || errno == EINTR;
}

namespace {

void write_peer_text(const sockaddr_storage& peer, char* peer_text, std::size_t peer_size) {
    if (peer_text == nullptr || peer_size == 0) return;
    // Ends the text first, so that a peer of another family leaves an empty string and not old
    // buffer contents.
    peer_text[0] = '\0';
    if (peer.ss_family == AF_INET6) {
        ipv6_peer_text(reinterpret_cast<const sockaddr_in6&>(peer), peer_text, peer_size);
    } else if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, peer_text, static_cast<socklen_t>(peer_size));
    }
}

// An IPv4-mapped IPv6 address keys as the IPv4 one it maps.
std::uint32_t peer_key(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr;
    if (peer.ss_family != AF_INET6) return 0;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    std::uint32_t words[4];
    std::memcpy(words, a.s6_addr, sizeof words);
    // The last word is the plain IPv4 address, so a client gets the same key whether it came in
    // through an IPv4 or an IPv6 listener.
    if (IN6_IS_ADDR_V4MAPPED(&a)) return words[3];
    // Folds by XOR: for 2001:db8::1 the words hold the bytes 20 01 0d b8, twice zero, and 00 00 00
    // 01, which gives 20 01 0d b9. Different IPv6 addresses can share a key.
    return words[0] ^ words[1] ^ words[2] ^ words[3];
}

}  // namespace

socket_t socket_accept_any(socket_t s, char* peer_text, std::size_t peer_size) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int c = accept4(s, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (c < 0) return NO_SOCKET;
    write_peer_text(peer, peer_text, peer_size);
    return c;
}

socket_t socket_accept_any_now(socket_t s, char* peer_text, std::size_t peer_size, std::uint32_t* address_key) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // SOCK_NONBLOCK applies to the accepted socket. Whether this call itself waits depends on the
    // mode of s, so the listener must already be non-blocking.
    const int c = accept4(s, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return NO_SOCKET;
    write_peer_text(peer, peer_text, peer_size);
    if (address_key != nullptr) *address_key = peer_key(peer);
    return c;
}

namespace {

void ipv4_mapped(const void* v4, ip_bytes& out) {
    out = ip_bytes{};
    out.b[10] = 0xff;
    out.b[11] = 0xff;
    std::memcpy(out.b + 12, v4, 4);
}

}  // namespace

bool ip_from_text(const std::string& text, ip_bytes& out) {
    const std::string bare = host_without_brackets(text);
    in_addr v4{};
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
        ipv4_mapped(&v4, out);
        return true;
    }
    return inet_pton(AF_INET6, bare.c_str(), out.b) == 1;
}

bool address_ip(const socket_address& a, ip_bytes& out) {
    const int family = family_of(a);
    // The length is checked as well as the family, so that a short entry is not read past the
    // bytes that were filled in.
    if (family == AF_INET && a.length >= sizeof(sockaddr_in)) {
        ipv4_mapped(&reinterpret_cast<const sockaddr_in*>(a.storage)->sin_addr, out);
        return true;
    }
    if (family == AF_INET6 && a.length >= sizeof(sockaddr_in6)) {
        std::memcpy(out.b, reinterpret_cast<const sockaddr_in6*>(a.storage)->sin6_addr.s6_addr, sizeof out.b);
        return true;
    }
    return false;
}

bool socket_peer_address(socket_t s, socket_address& out) {
    // Goes in as the room available and comes back as the size of the peer's address.
    socklen_t length = sizeof out.storage;
    if (getpeername(s, reinterpret_cast<sockaddr*>(out.storage), &length) != 0) return false;
    out.length = static_cast<std::uint32_t>(length);
    return true;
}

bool socket_pair_local(socket_t& first, socket_t& second) {
    int ends[2];
    // On failure both outputs keep their values; on success the caller owns both ends and has to
    // close each.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    first = ends[0];
    second = ends[1];
    return true;
}
