/*
 * Turns a failed OpenSSL or socket call into one short text in a fixed buffer. Setup failures go
 * through the error queue alone, while session failures try several sources and stop at the first
 * that has words. Both routes leave this thread's queue empty, so an old error cannot be taken for
 * the cause of a later failure.
 */
#include <cstdio>
#include <cstring>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "tls/tls_records.h"

void set_reason(tls_reason& why, const char* text) {
    // The text goes in as an argument, so a percent sign in it stays literal; null gives an empty
    // reason.
    std::snprintf(why.text, sizeof why.text, "%s", text != nullptr ? text : "");
}

void set_reason_from_queue(tls_reason& why, const char* doing) {
    const unsigned long error = ERR_get_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    if (reason != nullptr) {
        std::snprintf(why.text, sizeof why.text, "%s: %s", doing, reason);
    } else {
        set_reason(why, doing);
    }
    ERR_clear_error();
}

namespace {

// Certificate problems carry their own words; OpenSSL's queue then only
// says "certificate verify failed".
bool set_verify_reason(tls_session& t) {
    const long result = SSL_get_verify_result(t.ssl);
    if (result == X509_V_OK) return false;
    set_reason(t.why, X509_verify_cert_error_string(result));
    return true;
}

void set_socket_reason(tls_session& t) {
    if (t.socket_error != 0) {
        std::snprintf(t.why.text, sizeof t.why.text, "socket error %d", t.socket_error);
    } else {
        set_reason(t.why, t.handshake_done ? "connection closed without close-notify"
                                           : "connection closed during handshake");
    }
}

}  // namespace

// Locks nothing itself: the caller already holds t.calls.
void set_session_reason(tls_session& t) {
    // Once the handshake is done, a stored verification result no longer explains a new failure,
    // so it is passed over.
    if (t.verify && !t.handshake_done && set_verify_reason(t)) {
        ERR_clear_error();
        return;
    }
    const unsigned long error = ERR_peek_error();
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    // An error code without a reason string is treated like an empty queue.
    if (reason != nullptr) {
        set_reason(t.why, reason);
    } else {
        set_socket_reason(t);
    }
    ERR_clear_error();
}
