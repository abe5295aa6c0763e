// Reaching the site a browser's request names: its addresses looked up,
// the relay's own networks kept out, each address tried in order.
#pragma once

#include <cstdint>
#include <string>

#include "net/forward_rules.h"
#include "platform/socket.h"

struct site_reach {
    socket_t socket = NO_SOCKET;  // connected; NO_SOCKET when the site was not reached
    int status = 0;               // why not: 403 (an inner address) or 502
    std::string detail;           // the words for the browser's page
};

// Looks the host up (through the pool of look-ups: only this client
// waits) and connects to the first allowed address that takes the
// connection. Every refusal and failure is logged.
site_reach reach_site(const forward_rules& rules, const std::string& host, std::uint16_t port,
                      socket_t client_socket);
