// The server thread: accepts browsers, admits them against MaxThreads and
// starts the thread that serves each one. Admission adds the connection's
// threads (one with OneThread, two otherwise) to active_threads before the
// start; each of those threads subtracts its own one when it ends.
#pragma once

#include <cstdint>

#include "platform/socket.h"

// Threads one relay of a client connection runs: the relay's own, and in
// two-thread mode its request side.
std::int32_t relay_threads_per_connection();
// Admission and the count in one step: a connection is admitted while one
// more thread fits, and all its threads are counted before it starts, so
// clients accepted in quick succession never pass on the same count. The connection's threads own the reservation and
// give it back as they end.
bool reserve_connection_threads(std::int32_t threads);

// Server thread body. Ends when it finds exit_requested set after an accept
// returns (shutting the listening socket down makes the accept return), or
// the listening socket taken away; server_thread is -1 again once it ends.
// With Workers it runs the event-loop workers instead of accepting itself.
void accept_clients(void*);
// The same on the IPv6 listening socket beside it (listen_socket_v6).
void accept_ipv6_clients(void*);
// The same on a Listen line's socket, the std::atomic<socket_t> it is
// kept in. With Workers too its clients get a thread each, as those of
// the IPv6 listener do.
void accept_listener_clients(void* listen_socket);
// Lingering, TCP_NODELAY and the send time-out, which every client needs,
// set once on the listening socket: each socket it accepts starts with
// them, so no accept costs a system call for them. Without TCP_NODELAY a response leaving as a
// header block and a short rest would wait for the client's delayed ACK.
// The server thread calls it before its first accept.
void prepare_listen_socket(socket_t listen_socket);
// SO_LINGER for an accepted client: the Linger and LingerTime options. The
// server thread sets it on the listening socket, whose accepted sockets
// start with it.
void set_client_linger(socket_t client_socket);
