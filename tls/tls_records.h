// The records behind the opaque context and session, and the helpers the
// files of this module share.
#pragma once

#include <mutex>
#include <openssl/ssl.h>

#include "tls/tls_client.h"

struct tls_context {
    SSL_CTX* ssl_context = nullptr;        // shared by every session; OpenSSL locks it itself
    BIO_METHOD* socket_method = nullptr;   // the socket I/O every session's BIO uses
    bool verify = true;                    // sessions check the server's name
};

struct tls_session {
    // OpenSSL allows one call on an SSL object at a time, and the two
    // threads of a connection share it: every call on it, and every field
    // below, is under this lock. Nobody holds it while waiting on the socket.
    mutable std::mutex calls;
    SSL* ssl = nullptr;            // owns its BIO
    socket_t socket = NO_SOCKET;   // the caller's; never closed here
    int socket_error = 0;          // last error of a socket call under the session, 0 when none
    bool verify = true;            // a failed handshake may be the certificate's fault
    bool handshake_done = false;
    bool failed = false;           // a fatal error: no close-notify may follow
    tls_reason why;                // the last failure; once failed is set, never written again
    int read_wait_ms = 0;          // how long tls_read_arrived may wait for the socket; -1: no limit
};

// What a wait on the socket must know of the session, taken in one step.
struct tls_wait_view {
    bool mid_session_handshake = false;  // a renegotiation or a post-handshake message is under way
    bool holds_bytes = false;            // a read would find bytes without the socket
};
tls_wait_view tls_wait_view_of(const tls_session& t);
// Marks the session broken with the reason, unless it failed before.
void fail_session(tls_session& t, int socket_error, const char* reason);

// The BIO method that moves a session's bytes through the platform's
// non-blocking socket calls; null when OpenSSL cannot make one.
BIO_METHOD* make_socket_method();
// A BIO of that method over the session's socket.
BIO* make_socket_bio(BIO_METHOD* method, tls_session& t);

// Copies the text into the reason, cut to fit.
void set_reason(tls_reason& why, const char* text);
// The first error OpenSSL queued for this thread, after what it was
// doing; the queue is emptied.
void set_reason_from_queue(tls_reason& why, const char* doing);
// Why a session failed, from the verification result, the error queue or
// the socket, in that order.
void set_session_reason(tls_session& t);
