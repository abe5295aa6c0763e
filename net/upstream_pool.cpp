/*
 * Keeps idle upstream connections open so that a later request to the same address and port can
 * reuse them. park_upstream moves socket, TLS session and poll registration into a place, and
 * take_upstream moves them out again; a poll report, the idle limit or close_idle_upstreams closes
 * what is left. A place is in use exactly while its socket is valid, and held counts those places.
 * start_upstream_pool must come first, and as no lock is taken, only one thread at a time may use
 * a pool.
 */
#include "net/upstream_pool.h"

#include "control/settings.h"
#include "log/log.h"
#include "platform/thread.h"

namespace {

// The place must be in use, or held would be lowered twice. The poll and the TLS session are dealt
// with while the socket is still open, since both work on it.
void close_place(upstream_pool& p, idle_upstream& u) {
    u.watch.wanted.read = u.watch.wanted.write = u.watch.wanted.exception = false;
    event_poll_apply(p.poll, u.watch);
    if (u.tls) tls_close(*u.tls);
    u.tls.reset();
    u.socket.reset();
    u.watch = event_watch{};
    --p.held;
}

// Emptied places are reused and not erased, so an index, and the token made from it, keeps meaning
// the same place.
idle_upstream* free_place(upstream_pool& p) {
    for (idle_upstream& u : p.places) {
        if (!u.socket.valid()) return &u;
    }
    if (p.places.size() >= p.capacity) return nullptr;
    p.places.emplace_back();
    p.places.back().index = p.places.size() - 1;
    return &p.places.back();
}

std::uint64_t token_of(const upstream_pool& p, const idle_upstream& u) { return p.first_token + u.index; }

}  // namespace

void start_upstream_pool(upstream_pool& p, event_poll_t poll, std::uint64_t first_token, std::size_t capacity) {
    p.poll = poll;
    p.first_token = first_token;
    p.capacity = capacity;
}

bool is_pool_token(const upstream_pool& p, std::uint64_t token) {
    // Comparing the difference avoids overflow in first_token + capacity; the first test keeps the
    // subtraction from wrapping.
    return token >= p.first_token && token - p.first_token < p.capacity;
}

// On false the caller still owns socket, session and watch, all unchanged.
bool park_upstream(upstream_pool& p, owned_socket& socket, tls_session_ptr& tls, event_watch& watch,
                   std::uint32_t address, std::uint16_t port, std::int64_t now) {
    if (p.held >= p.capacity || socket_idle_state(socket.get()) != IDLE_QUIET) return false;
    idle_upstream* u = free_place(p);
    if (u == nullptr) return false;
    // Works on a copy, so that a failed apply leaves the caller's watch as it was.
    event_watch aimed = watch;
    aimed.wanted = socket_watch{};
    aimed.wanted.socket = socket.get();
    aimed.wanted.read = true;
    aimed.token = token_of(p, *u);
    if (!event_poll_apply(p.poll, aimed)) return false;
    u->watch = aimed;
    watch = event_watch{};
    u->socket = std::move(socket);
    u->tls = std::move(tls);
    u->address = address;
    u->port = port;
    // With a limit of 60 seconds and now at 5000, due is 65000; 0 means the place never expires.
    u->due = options.IdleTimeout > 0 ? now + std::int64_t{options.IdleTimeout} * 1000 : 0;
    ++p.held;
    return true;
}

bool take_upstream(upstream_pool& p, std::uint32_t address, std::uint16_t port, owned_socket& socket,
                   tls_session_ptr& tls, event_watch& watch) {
    for (idle_upstream& u : p.places) {
        if (!u.socket.valid() || u.address != address || u.port != port) continue;
        // A close that came after the last report is seen here, before any
        // request is written to it.
        if (socket_idle_state(u.socket.get()) != IDLE_QUIET) {
            close_place(p, u);
            continue;
        }
        // The watch still carries the pool's token and read interest, so the caller has to aim it
        // anew.
        watch = u.watch;
        socket = std::move(u.socket);
        tls = std::move(u.tls);
        u.watch = event_watch{};
        --p.held;
        return true;
    }
    return false;
}

void upstream_pool_report(upstream_pool& p, std::uint64_t token) {
    const std::size_t index = static_cast<std::size_t>(token - p.first_token);
    // Places are added on demand, so a token within capacity may have no place yet.
    if (index >= p.places.size()) return;
    idle_upstream& u = p.places[index];
    // A report from before the place changed hands finds it quiet.
    if (!u.socket.valid() || socket_idle_state(u.socket.get()) == IDLE_QUIET) return;
    log_message("Thread %d : Proxy close kept connection .", current_thread_id());
    close_place(p, u);
}

void expire_idle_upstreams(upstream_pool& p, std::int64_t now) {
    if (p.held == 0) return;
    for (idle_upstream& u : p.places) {
        if (u.socket.valid() && u.due != 0 && u.due <= now) close_place(p, u);
    }
}

int milliseconds_to_idle_expiry(const upstream_pool& p, std::int64_t now) {
    std::int64_t nearest = -1;
    if (p.held == 0) return -1;
    for (const idle_upstream& u : p.places) {
        if (!u.socket.valid() || u.due == 0) continue;
        // An overdue place gives 0, so the wait ends at once; if no place has a deadline, nearest
        // stays -1.
        const std::int64_t left = u.due > now ? u.due - now : 0;
        if (nearest < 0 || left < nearest) nearest = left;
    }
    return nearest > 0x7fffffff ? 0x7fffffff : static_cast<int>(nearest);
}

void close_idle_upstreams(upstream_pool& p) {
    for (idle_upstream& u : p.places) {
        if (u.socket.valid()) close_place(p, u);
    }
}
