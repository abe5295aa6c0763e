// TLS to the sites a forwarding relay reaches for its browsers: one client
// context for every site (the system's trust store, or ProxyCaFile), a
// session per site connection with the site's name as SNI and as the
// name checked, and the sites known to answer only over HTTPS.
#pragma once

#include <cstdint>
#include <string>

#include "platform/socket.h"
#include "tls/tls_client.h"

// Made once at start-up unless ForwardTls is never; false (on standard
// error) when the trust store cannot be loaded.
bool make_forward_tls_context();
bool forward_tls_available();
// The handshake over the connected socket; false with the reason when the
// site did not prove it is the host named.
bool start_site_tls(socket_t s, const std::string& host, tls_session_ptr& out, std::string& why);
// The session alone, for an event loop that drives the handshake by
// readiness; null with the reason when none could be made.
tls_session_ptr make_site_tls(socket_t s, const std::string& host, std::string& why);

// The site (host and the port the browser named) answers over TLS on
// tls_port; for ForwardTlsMemory seconds it is reached there directly.
void remember_https_site(const std::string& host, std::uint16_t port, std::uint16_t tls_port);
// The port a remembered site takes TLS on; false when it is not (or no
// longer) remembered.
bool remembered_https_port(const std::string& host, std::uint16_t port, std::uint16_t& tls_port);
