// The waiting forms: the non-blocking calls, with a wait on the socket for
// whatever the session wants between tries.
#include "platform/socket_wait.h"
#include "tls/tls_records.h"

namespace {

// Blocks until the socket allows what the session wants; a hang-up or an
// error shows as ready, so the next call reports it.
bool wait_for(tls_session& t, int status) {
    socket_watch watch;
    watch.socket = t.socket;
    watch.read = status == TLS_WANT_READ;
    watch.write = status == TLS_WANT_WRITE;
    for (;;) {
        if (socket_wait(&watch, 1) >= 0) return true;
        const int error = socket_last_error();
        if (!socket_error_is_interrupted(error)) {
            t.socket_error = error;
            set_reason(t.why, "cannot wait on the socket");
            t.failed = true;
            return false;
        }
    }
}

bool must_wait(const tls_result& r) { return r.status == TLS_WANT_READ || r.status == TLS_WANT_WRITE; }

}  // namespace

bool tls_handshake(tls_session& t) {
    tls_result r = tls_handshake_now(t);
    while (must_wait(r) && wait_for(t, r.status)) r = tls_handshake_now(t);
    return r.status == TLS_OK;
}

int tls_read(tls_session& t, char* buffer, int length) {
    tls_result r = tls_read_now(t, buffer, length);
    while (must_wait(r) && wait_for(t, r.status)) r = tls_read_now(t, buffer, length);
    if (r.status == TLS_OK) return r.count;
    return r.status == TLS_CLOSED ? 0 : -1;
}

int tls_write(tls_session& t, const char* buffer, int length) {
    tls_result r = tls_write_now(t, buffer, length);
    while (must_wait(r) && wait_for(t, r.status)) r = tls_write_now(t, buffer, length);
    return r.status == TLS_OK ? r.count : -1;
}

int tls_read_arrived(tls_session& t, char* buffer, int length) {
    tls_result r = tls_read_now(t, buffer, length);
    while (r.status == TLS_WANT_WRITE && wait_for(t, r.status)) r = tls_read_now(t, buffer, length);
    if (r.status == TLS_OK) return r.count;
    if (r.status == TLS_WANT_READ) return TLS_NOTHING_YET;
    return r.status == TLS_CLOSED ? 0 : -1;
}
