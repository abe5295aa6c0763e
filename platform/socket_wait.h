// Waiting on a few sockets at once for reading, writing and exceptional
// conditions, with or without a time-out and with no limit on the
// descriptor numbers.
#pragma once

#include "platform/socket.h"

// Most sockets one wait can watch.
constexpr int SOCKET_WAIT_MAX = 8;

struct socket_watch {
    socket_t socket = NO_SOCKET;
    // What the caller waits for.
    bool read = false;
    bool write = false;
    bool exception = false;
    // What the wait found; only wanted conditions are ever reported.
    bool readable = false;
    bool writable = false;
    bool exceptional = false;
};

// Blocks until at least one wanted condition holds, or for at most
// timeout_ms milliseconds (-1: no limit). Returns the number of sockets
// with a condition (0 when the time ran out), or -1 with the error in
// socket_last_error().
// An error or hang-up on a socket shows as readable (and writable), so the
// receive or send that follows reports it; urgent data is the exceptional
// condition. A wait with nothing wanted, or with more than SOCKET_WAIT_MAX
// sockets, fails with the invalid-argument error instead of blocking.
int socket_wait(socket_watch* watches, int count, int timeout_ms = -1);
// Whether s has bytes (or its end, or an error) to receive now or within
// milliseconds; false once the time ran out. A failed wait counts as
// ready, so that the receive that follows reports the failure.
bool socket_readable_within(socket_t s, int milliseconds);
