// Reaching the site a browser's request names: its addresses looked up,
// the relay's own networks kept out, each address tried in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/forward_rules.h"
#include "platform/socket.h"
#include "platform/socket_address.h"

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
// Of the addresses found, those a browser may reach on port, in order;
// each refused one is logged.
std::vector<socket_address> allowed_addresses(const forward_rules& rules, const std::vector<socket_address>& found,
                                              std::uint16_t port);
// The refusals and failures on the way, for a caller that takes the
// steps itself: a name not found (logged), a site on an inner network
// only, one that took no connection, and a connect's failure (logged).
site_reach unresolved_site(const std::string& host);
site_reach inner_site(const std::string& host);
site_reach silent_site(const std::string& host);
// The site did not prove it is the host named (logged with the reason).
site_reach site_tls_refused(const std::string& host, const std::string& why);
void report_site_connect_error(int error, const socket_address& a);
