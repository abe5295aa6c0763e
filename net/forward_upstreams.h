// A forwarding relay connects to a request's site before it starts the
// relay thread that serves the exchange; the connected socket (and its TLS
// session, for a site reached over HTTPS) waits here, under the socket the
// relay thread takes as its client, until that thread asks for its
// upstream host.
#pragma once

#include "platform/socket.h"
#include "tls/tls_client.h"

// Leaves the connected upstream socket for the relay of client_end.
void hand_forward_upstream(socket_t client_end, socket_t upstream, tls_session_ptr tls);
// The socket left for client_end, NO_SOCKET when none; taken only once.
socket_t take_forward_upstream(socket_t client_end, tls_session_ptr& tls);
