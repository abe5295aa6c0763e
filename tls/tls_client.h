// The TLS client side of the upstream connection: one context made at
// start-up, shared read-only by every connection, and one session per
// connection over a socket that is already connected. Nothing here logs;
// a failure leaves a short reason for the caller to report.
#pragma once

#include <memory>
#include <string>

#include "platform/socket.h"

struct tls_client_options {
    bool verify = true;   // check the certificate chain and the server's name
    std::string ca_file;  // certificates to trust; empty: the system's trust store
};

// Room for a reason with its terminator; the log line that carries it
// stays within the log's 127 characters.
constexpr int TLS_REASON_SIZE = 72;

struct tls_reason {
    char text[TLS_REASON_SIZE] = {};
};

struct tls_context;
struct tls_session;
struct tls_context_free {
    void operator()(tls_context* context) const;
};
struct tls_session_free {
    void operator()(tls_session* session) const;
};
// Every context and session is freed exactly once, by its owner. A
// context outlives the sessions made from it.
using tls_context_ptr = std::unique_ptr<tls_context, tls_context_free>;
using tls_session_ptr = std::unique_ptr<tls_session, tls_session_free>;

// TLS 1.2 or later; null with the reason on failure (an unreadable CA file).
tls_context_ptr tls_context_create(const tls_client_options& options, tls_reason& why);
// A session over the connected socket, not yet shaken hands. The server
// name is sent as SNI and, when the context verifies, must be the name (or
// the address) the certificate is for. The socket stays the caller's and
// stays blocking; the session never waits on it except in the waiting
// forms below.
tls_session_ptr tls_session_create(const tls_context& context, socket_t s, const std::string& server_name,
                                   tls_reason& why);

enum tls_status : int {
    TLS_OK = 0,          // done; count bytes moved
    TLS_WANT_READ = 1,   // call again once the socket is readable
    TLS_WANT_WRITE = 2,  // call again once the socket is writable
    TLS_CLOSED = 3,      // the peer sent its close-notify: the end of its data
    TLS_FAILED = 4,      // the session is broken; tls_failure says why
};

struct tls_result {
    int status = TLS_FAILED;  // a tls_status
    int count = 0;            // bytes read or written with TLS_OK
};

// Forms that never block: for a caller that waits on several sockets. A
// read may want to write and a write may want to read (renegotiation, key
// updates); a call that wanted something is repeated with the same
// arguments once the socket allows it. Every call on a session may come
// from either of two threads: one that reads and one that writes.
tls_result tls_handshake_now(tls_session& t);
tls_result tls_read_now(tls_session& t, char* buffer, int length);
tls_result tls_write_now(tls_session& t, const char* buffer, int length);

// Forms that wait on the socket for whatever the session needs, like the
// blocking socket calls: the handshake gives true when done, false when it
// failed or took longer than timeout_ms (-1: no limit); a read gives the
// byte count, 0 at the peer's close-notify, -1 on failure; a write gives
// the bytes written (perhaps fewer than asked) or -1.
bool tls_handshake(tls_session& t, int timeout_ms = -1);
int tls_read(tls_session& t, char* buffer, int length);
int tls_write(tls_session& t, const char* buffer, int length);

// For a caller that waits on several sockets and must not block in a read:
// what has arrived whole, without waiting for more. The byte count, 0 at
// the peer's close-notify, -1 on failure, or TLS_NOTHING_YET when what came
// was no data (session tickets, part of a record). It waits only when the
// session must write before it can read on, which the socket allows soon;
// with a read wait set, it waits once, at most that long, for what the
// session wants (to read or to write), and reports TLS_NOTHING_YET when
// that did not come.
constexpr int TLS_NOTHING_YET = -2;
int tls_read_arrived(tls_session& t, char* buffer, int length);
// For a thread that reads the session and waits on nothing else, while
// another thread writes it: tls_read_arrived may then wait this long for
// the socket (-1: no limit) before it reports TLS_NOTHING_YET. 0, the
// start value, never waits.
void tls_set_read_wait(tls_session& t, int milliseconds);

// Decrypted bytes the session holds: a read returns them without touching
// the socket, so a caller must not wait for the socket while there are any.
int tls_pending(const tls_session& t);
// Sends this side's close-notify once, without waiting for the peer's;
// nothing after a failure.
void tls_close(tls_session& t);
// Why the last call failed: a few words, empty while nothing failed. Never
// holds key material; it is text for a "%s", never a format.
const char* tls_failure(const tls_session& t);
