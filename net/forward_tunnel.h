// A CONNECT tunnel of a forwarding relay, to a port ForwardConnect lists:
// bytes pass unchanged both ways until either side ends.
#pragma once

#include <string>

#include "platform/socket.h"

// Relays between the client and the connected site; early holds bytes the
// client sent after its CONNECT head. Returns when either side has ended.
void run_tunnel(socket_t client, socket_t site, const std::string& early);
