// The server thread: accepts browsers, admits them against MaxThreads and
// starts the thread that serves each one. Admission adds the connection's
// threads (one with OneThread, two otherwise) to active_threads before the
// start; each of those threads subtracts its own one when it ends.
#pragma once

#include "platform/socket.h"

// Server thread body. Ends when it finds exit_requested set after an accept
// returns (shutting the listening socket down makes the accept return).
void accept_clients(void*);
// SO_LINGER for an accepted client: the Linger and LingerTime options.
void set_client_linger(socket_t client_socket);
