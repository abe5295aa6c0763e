// The records behind the opaque context and session, and the helpers the
// files of this module share.
#pragma once

#include <openssl/ssl.h>

#include "tls/tls_client.h"

struct tls_context {
    SSL_CTX* ssl_context = nullptr;        // shared by every session; OpenSSL locks it itself
    BIO_METHOD* socket_method = nullptr;   // the socket I/O every session's BIO uses
    bool verify = true;                    // sessions check the server's name
};

struct tls_session {
    SSL* ssl = nullptr;            // owns its BIO
    socket_t socket = NO_SOCKET;   // the caller's; never closed here
    int socket_error = 0;          // last error of a socket call under the session, 0 when none
    bool verify = true;            // a failed handshake may be the certificate's fault
    bool handshake_done = false;
    bool failed = false;           // a fatal error: no close-notify may follow
    tls_reason why;                // the last failure
};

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
