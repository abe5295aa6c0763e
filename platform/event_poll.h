// Readiness of many sockets for one event-loop thread: an epoll set that
// reports, per registered socket, the conditions its owner waits for, and
// the few socket calls such a thread needs so that it never blocks.
#pragma once

#include <cstdint>

#include "platform/socket.h"
#include "platform/socket_wait.h"

using event_poll_t = int;
constexpr event_poll_t NO_EVENT_POLL = -1;

// Most readiness reports one wait hands back; the rest wait for the next.
constexpr int EVENT_POLL_BATCH = 64;

event_poll_t event_poll_create();
void event_poll_close(event_poll_t p);

// What one socket waits for, under a token that comes back with its
// reports. Registered says whether the set holds the socket now; a watch
// that wants nothing takes it out, since a hang-up is reported whether
// wanted or not and would wake the loop again and again.
struct event_watch {
    socket_watch wanted;       // socket, read, write, exception; the found flags unused
    std::uint64_t token = 0;   // handed back with each report
    bool registered = false;   // the set holds the socket
    std::uint32_t applied = 0;  // the system's event bits the set holds for it
    std::uint64_t applied_token = 0;  // and the token it holds them under
    // A socket many sets watch, such as a shared listener: a report wakes
    // one waiting set, not every one. Taken when the socket is added.
    bool exclusive = false;
};

// Brings the set in line with w.wanted, with no system call when it
// already is; false when the system refused.
bool event_poll_apply(event_poll_t p, event_watch& w);

struct event_report {
    std::uint64_t token = 0;
    std::uint32_t raw = 0;  // the system's event bits
};

// Waits at most timeout_ms (-1: no limit) and fills up to EVENT_POLL_BATCH
// reports. The count, 0 when the time ran out, -1 on failure (interrupted
// included; socket_last_error says which).
int event_poll_wait(event_poll_t p, event_report* reports, int timeout_ms);

// The report as the conditions the watch wanted, in the manner of
// socket_wait: an error or hang-up shows as readable and writable where
// those are wanted, and as exceptional only where neither is.
void event_found(const socket_watch& wanted, std::uint32_t raw, socket_watch& found);

// The listening socket of an event loop: accepts never block.
bool socket_set_nonblocking(socket_t s, bool on);
// An accept that never waits: NO_SOCKET with the would-block error when no
// client is queued. The accepted socket never blocks either: an event loop
// only reads it when ready, and a read that finds nothing after all
// returns as a receive time-out does.
socket_t socket_accept_now(socket_t listening, std::uint32_t* peer_address_be);
// A TCP socket that never blocks, for a connect an event loop waits for.
socket_t socket_create_tcp_nonblocking();
// Starts a connect on a non-blocking socket: true when it completed or is
// under way (the socket turns writable when it ends).
bool socket_connect_start_ipv4(socket_t s, std::uint32_t address_be, std::uint16_t port);
// Once the socket turned writable: 0 when the connect succeeded, else its
// error.
int socket_connect_error(socket_t s);
// How a connect started on a non-blocking socket stands now, without a
// wait: CONNECT_DONE, CONNECT_PENDING, or the error it ended with. On
// loopback the connect has usually ended by the time connect returns.
constexpr int CONNECT_DONE = 0;
constexpr int CONNECT_PENDING = -1;
int socket_connect_state(socket_t s);

// Whether a readable socket holds a byte, without taking it: 1 when it
// does, 0 when the peer closed, -1 on an error.
int socket_peek_byte(socket_t s);
// What an idle connection's socket holds, without waiting or taking it.
enum idle_socket_state : int {
    IDLE_QUIET = 0,      // nothing: the connection may be used again
    IDLE_HAS_BYTES = 1,  // the peer sent something no request asked for
    IDLE_CLOSED = 2,     // the peer closed, or the socket failed
};
int socket_idle_state(socket_t s);

// Raises the open-descriptor limit towards `wanted` (to the hard limit at
// most); returns the limit in force afterwards.
int raise_descriptor_limit(int wanted);
// Processors this process may run on; 1 when unknown.
int processor_count();
