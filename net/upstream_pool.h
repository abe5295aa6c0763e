// A worker's idle upstream connections (UpstreamKeepAlive): each waits,
// watched for the upstream host's close, until a new client's first request
// takes it or IdleTimeout ends it. Only the worker that owns the pool uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "platform/event_poll.h"
#include "platform/socket.h"
#include "tls/tls_client.h"

struct idle_upstream {
    owned_socket socket;            // invalid: the place is free
    tls_session_ptr tls;            // with ProxyTls: the session over it
    std::uint32_t address = 0;      // the upstream host's, network byte order
    std::uint16_t port = 0;
    std::int64_t due = 0;           // when IdleTimeout ends it; 0: never
    event_watch watch;              // in the worker's readiness set under the pool's token
    std::size_t index = 0;          // the place's own, which its token names
};

struct upstream_pool {
    event_poll_t poll = NO_EVENT_POLL;  // the owner's readiness set
    std::uint64_t first_token = 0;      // place i reports under first_token + i
    std::deque<idle_upstream> places;   // at most `capacity`, made as they fill; none ever moves
    std::size_t capacity = 0;
    std::size_t held = 0;               // places in use
};

// An empty pool of the given size over the worker's readiness set.
void start_upstream_pool(upstream_pool& p, event_poll_t poll, std::uint64_t first_token, std::size_t capacity);
// The token belongs to one of the pool's places.
bool is_pool_token(const upstream_pool& p, std::uint64_t token);
// Keeps the connection idle; false when the pool is full, the upstream
// host has closed or sent something, or the watch could not be set: the
// caller still holds the connection then. `watch` is the connection's
// registration in the set, taken over (and the socket with it) on success.
bool park_upstream(upstream_pool& p, owned_socket& socket, tls_session_ptr& tls, event_watch& watch,
                   std::uint32_t address, std::uint16_t port, std::int64_t now);
// Takes an idle connection to the upstream host, which keeps its place in
// the set under `watch` (the caller re-aims it); false when none is idle.
bool take_upstream(upstream_pool& p, std::uint32_t address, std::uint16_t port, owned_socket& socket,
                   tls_session_ptr& tls, event_watch& watch);
// A report for a place: the connection ends when its host closed it or
// sent bytes no request asked for.
void upstream_pool_report(upstream_pool& p, std::uint64_t token);
// Ends the idle connections whose time has come.
void expire_idle_upstreams(upstream_pool& p, std::int64_t now);
// Milliseconds to the nearest idle connection's end; -1 when none is due.
int milliseconds_to_idle_expiry(const upstream_pool& p, std::int64_t now);
// Ends every idle connection.
void close_idle_upstreams(upstream_pool& p);
