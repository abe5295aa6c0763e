#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "tls/tls_records.h"

namespace {

// An address is checked as an address, and RFC 6066 allows no address as
// SNI; a name is both sent and checked.
bool is_address(const std::string& name) {
    return name.find(':') != std::string::npos || name.find_first_not_of("0123456789.") == std::string::npos;
}

bool name_the_server(tls_session& t, const std::string& server_name, bool verify) {
    X509_VERIFY_PARAM* check = SSL_get0_param(t.ssl);
    if (is_address(server_name)) {
        return !verify || X509_VERIFY_PARAM_set1_ip_asc(check, server_name.c_str()) == 1;
    }
    if (SSL_set_tlsext_host_name(t.ssl, server_name.c_str()) != 1) return false;
    if (!verify) return true;
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(check, server_name.c_str(), server_name.size()) == 1;
}

// Once this side has sent its close-notify, a peer that closes the
// connection without one truncates nothing this side still waits for
// (many servers close at once when they read the close-notify).
bool closed_after_own_close(const tls_session& t) {
    return t.handshake_done && t.socket_error == 0 && (SSL_get_shutdown(t.ssl) & SSL_SENT_SHUTDOWN) != 0;
}

// The connection under the session ended without the peer's close-notify.
bool ended_without_close_notify(int error) {
    return error == SSL_ERROR_SYSCALL ||
           (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
}

// What an OpenSSL call that did not succeed means for the session.
tls_result result_of(tls_session& t, int ssl_result) {
    const int error = SSL_get_error(t.ssl, ssl_result);
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return {TLS_WANT_READ, 0};
        case SSL_ERROR_WANT_WRITE:
            return {TLS_WANT_WRITE, 0};
        case SSL_ERROR_ZERO_RETURN:
            return {TLS_CLOSED, 0};
        default:
            if (ended_without_close_notify(error) && closed_after_own_close(t)) {
                ERR_clear_error();
                return {TLS_CLOSED, 0};
            }
            set_session_reason(t);
            t.failed = true;
            return {TLS_FAILED, 0};
    }
}

// Calls on a broken session fail again without reaching OpenSSL.
tls_result refused(tls_session& t) {
    if (t.why.text[0] == '\0') set_reason(t.why, "session already failed");
    return {TLS_FAILED, 0};
}

}  // namespace

void tls_session_free::operator()(tls_session* session) const {
    if (session == nullptr) return;
    SSL_free(session->ssl);
    delete session;
}

tls_session_ptr tls_session_create(const tls_context& context, socket_t s, const std::string& server_name,
                                   tls_reason& why) {
    ERR_clear_error();
    if (context.verify && server_name.empty()) {
        set_reason(why, "no server name to check");
        return nullptr;
    }
    tls_session_ptr t(new tls_session);
    t->socket = s;
    t->verify = context.verify;
    t->ssl = SSL_new(context.ssl_context);
    BIO* bio = t->ssl != nullptr ? make_socket_bio(context.socket_method, *t) : nullptr;
    if (bio == nullptr) {
        set_reason_from_queue(why, "cannot make a TLS session");
        return nullptr;
    }
    // One BIO for both ways: the session takes its one reference.
    SSL_set_bio(t->ssl, bio, bio);
    SSL_set_connect_state(t->ssl);
    if (!name_the_server(*t, server_name, context.verify)) {
        set_reason_from_queue(why, "cannot set the server name");
        return nullptr;
    }
    return t;
}

tls_result tls_handshake_now(tls_session& t) {
    std::lock_guard<std::mutex> hold(t.calls);
    if (t.failed) return refused(t);
    if (t.handshake_done) return {TLS_OK, 0};
    ERR_clear_error();
    const int r = SSL_do_handshake(t.ssl);
    if (r == 1) {
        t.handshake_done = true;
        return {TLS_OK, 0};
    }
    return result_of(t, r);
}

tls_result tls_read_now(tls_session& t, char* buffer, int length) {
    std::lock_guard<std::mutex> hold(t.calls);
    if (t.failed) return refused(t);
    ERR_clear_error();
    std::size_t count = 0;
    const int r = SSL_read_ex(t.ssl, buffer, length > 0 ? static_cast<std::size_t>(length) : 0, &count);
    if (r == 1) return {TLS_OK, static_cast<int>(count)};
    return result_of(t, r);
}

tls_result tls_write_now(tls_session& t, const char* buffer, int length) {
    std::lock_guard<std::mutex> hold(t.calls);
    if (t.failed) return refused(t);
    ERR_clear_error();
    std::size_t count = 0;
    const int r = SSL_write_ex(t.ssl, buffer, length > 0 ? static_cast<std::size_t>(length) : 0, &count);
    if (r == 1) return {TLS_OK, static_cast<int>(count)};
    return result_of(t, r);
}

int tls_pending(const tls_session& t) {
    std::lock_guard<std::mutex> hold(t.calls);
    return t.failed ? 0 : SSL_pending(t.ssl);
}

tls_wait_view tls_wait_view_of(const tls_session& t) {
    std::lock_guard<std::mutex> hold(t.calls);
    tls_wait_view v;
    if (t.failed) return v;
    v.mid_session_handshake = t.handshake_done && SSL_in_init(t.ssl) != 0;
    v.holds_bytes = SSL_has_pending(t.ssl) != 0;
    return v;
}

void fail_session(tls_session& t, int socket_error, const char* reason) {
    std::lock_guard<std::mutex> hold(t.calls);
    if (t.failed) return;
    t.socket_error = socket_error;
    set_reason(t.why, reason);
    t.failed = true;
}

void tls_set_read_wait(tls_session& t, int milliseconds) {
    std::lock_guard<std::mutex> hold(t.calls);
    t.read_wait_ms = milliseconds;
}

void tls_close(tls_session& t) {
    std::lock_guard<std::mutex> hold(t.calls);
    if (t.failed || !t.handshake_done) return;
    ERR_clear_error();
    // Once is enough: this side says it is done and does not wait for the
    // peer's answer, which may never come.
    if (SSL_get_shutdown(t.ssl) & SSL_SENT_SHUTDOWN) return;
    SSL_shutdown(t.ssl);
    ERR_clear_error();
}

const char* tls_failure(const tls_session& t) { return t.why.text; }
