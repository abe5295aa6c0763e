// The server thread: accepts browsers, admits them against MaxThreads and
// starts the thread that serves each one.
#pragma once

#include "platform/socket.h"

// Server thread body. Ends when it finds exit_requested set after an accept
// returns (shutting the listening socket down makes the accept return).
void accept_clients(void*);
// SO_LINGER for an accepted client: the Linger and LingerTime options.
void set_client_linger(socket_t client_socket);
