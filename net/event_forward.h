// The browser's side of a forwarding relay in the event-loop mode. The
// worker reads each request head itself and reaches the site it names
// without ever waiting: the name through the pool of look-ups, whose
// answer turns a socket readable, then a non-blocking connect and, for an
// HTTPS site, a handshake by readiness. The exchange then goes to an
// ordinary event connection of the same worker over a local socket pair,
// as the thread modes hand it to a relay thread; while the browser stays
// with the site that connection stays, and a request for another site
// waits until it has delivered its answers. A CONNECT to a listed port
// becomes a tunnel the front passes bytes through itself; with Proxy,
// plain requests reach the upstream proxy instead of each site.
#pragma once

#include <cstdint>

struct event_connection;
struct socket_watch;

struct event_forward_front;
struct event_forward_front_free {
    void operator()(event_forward_front* f) const;
};

// A new client of a forwarding relay: AllowFrom is checked at its first
// drive. False when memory is short.
bool start_forward_front(event_connection& c);
// Acts on what the wait found for the client and the second socket (the
// look-up's, the site's while it is reached, then the socket pair's);
// false once the client connection is over.
bool drive_forward_front(event_connection& c, const socket_watch& client, const socket_watch& second);
void choose_forward_watches(event_connection& c);
// Only the idle time-out applies: the relay behind sees to the others.
int forward_front_time_out_due(event_connection& c, std::int64_t now);
int milliseconds_to_forward_deadline(const event_connection& c, std::int64_t now);
// Closes both sockets; the connection behind ends once it has seen the
// pair close.
void end_forward_front(event_connection& c);
