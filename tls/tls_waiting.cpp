// The waiting forms: the non-blocking calls, with a wait on the socket for
// whatever the session wants between tries.
#include <cstdint>

#include "platform/clock.h"
#include "platform/socket_wait.h"
#include "tls/tls_records.h"

namespace {

// While a handshake runs in the middle of the session (a renegotiation, a
// key update), both threads of a connection may read the socket for it, so
// either may take the bytes the other waits for. Waits then end after this
// slice and the call is tried again: a compromise, but one that lasts only
// for such a handshake, which is rare and short.
constexpr int MID_SESSION_HANDSHAKE_WAIT_MS = 20;

int shorter(int a, int b) {
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

// Blocks until the socket allows what the session wants, or for at most
// timeout_ms (-1: no limit); true when the call may be tried again. A
// hang-up or an error shows as ready, so the next call reports it. A
// reading wait does not wait while the session holds bytes.
bool wait_for(tls_session& t, int status, int timeout_ms, bool reading) {
    const tls_wait_view v = tls_wait_view_of(t);
    if (reading && v.holds_bytes) return true;
    const int limit = v.mid_session_handshake ? shorter(timeout_ms, MID_SESSION_HANDSHAKE_WAIT_MS) : timeout_ms;
    socket_watch watch;
    watch.socket = t.socket;
    watch.read = status == TLS_WANT_READ;
    watch.write = status == TLS_WANT_WRITE;
    for (;;) {
        if (socket_wait(&watch, 1, limit) >= 0) return true;
        const int error = socket_last_error();
        if (!socket_error_is_interrupted(error)) {
            fail_session(t, error, "cannot wait on the socket");
            return false;
        }
    }
}

bool must_wait(const tls_result& r) { return r.status == TLS_WANT_READ || r.status == TLS_WANT_WRITE; }

int read_wait_of(const tls_session& t) {
    std::lock_guard<std::mutex> hold(t.calls);
    return t.read_wait_ms;
}

}  // namespace

bool tls_handshake(tls_session& t, int timeout_ms) {
    const std::int64_t deadline = monotonic_milliseconds() + timeout_ms;
    tls_result r = tls_handshake_now(t);
    while (must_wait(r)) {
        const std::int64_t left = deadline - monotonic_milliseconds();
        if (timeout_ms >= 0 && left <= 0) {
            fail_session(t, 0, "handshake timed out");
            return false;
        }
        if (!wait_for(t, r.status, timeout_ms < 0 ? -1 : static_cast<int>(left), false)) return false;
        r = tls_handshake_now(t);
    }
    return r.status == TLS_OK;
}

int tls_read(tls_session& t, char* buffer, int length) {
    tls_result r = tls_read_now(t, buffer, length);
    while (must_wait(r) && wait_for(t, r.status, -1, r.status == TLS_WANT_READ)) r = tls_read_now(t, buffer, length);
    if (r.status == TLS_OK) return r.count;
    return r.status == TLS_CLOSED ? 0 : -1;
}

int tls_write(tls_session& t, const char* buffer, int length) {
    tls_result r = tls_write_now(t, buffer, length);
    while (must_wait(r) && wait_for(t, r.status, -1, false)) r = tls_write_now(t, buffer, length);
    return r.status == TLS_OK ? r.count : -1;
}

int tls_read_arrived(tls_session& t, char* buffer, int length) {
    const int read_wait = read_wait_of(t);
    // Without a read wait, only a read that must write first waits, for as
    // long as that takes. With one, the call waits once, at most that long,
    // for whatever the session wants, so that its caller keeps seeing its
    // clocks even while the site reads nothing.
    bool may_wait = read_wait != 0;
    tls_result r = tls_read_now(t, buffer, length);
    while ((r.status == TLS_WANT_WRITE && read_wait == 0) || (must_wait(r) && may_wait)) {
        may_wait = false;
        if (!wait_for(t, r.status, read_wait == 0 ? -1 : read_wait, r.status == TLS_WANT_READ)) return -1;
        r = tls_read_now(t, buffer, length);
    }
    if (r.status == TLS_OK) return r.count;
    if (must_wait(r)) return TLS_NOTHING_YET;
    return r.status == TLS_CLOSED ? 0 : -1;
}
