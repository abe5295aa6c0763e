#include <openssl/err.h>

#include "tls/tls_records.h"

namespace {

// Where trusted certificates come from: the file given, or the system's
// store when none is.
bool load_trust(SSL_CTX* ssl_context, const std::string& ca_file, tls_reason& why) {
    const bool loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ssl_context) == 1
                                        : SSL_CTX_load_verify_locations(ssl_context, ca_file.c_str(), nullptr) == 1;
    if (!loaded) set_reason_from_queue(why, ca_file.empty() ? "cannot load the trust store" : "cannot load CA file");
    return loaded;
}

bool configure(tls_context& c, const tls_client_options& options, tls_reason& why) {
    SSL_CTX* ssl_context = c.ssl_context;
    if (SSL_CTX_set_min_proto_version(ssl_context, TLS1_2_VERSION) != 1) {
        set_reason_from_queue(why, "cannot require TLS 1.2");
        return false;
    }
    // A write may take part of a block, as a socket send does, and its
    // retry may come from the same bytes at another address.
    SSL_CTX_set_mode(ssl_context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_verify(ssl_context, options.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    return !options.verify || load_trust(ssl_context, options.ca_file, why);
}

}  // namespace

void tls_context_free::operator()(tls_context* context) const {
    if (context == nullptr) return;
    SSL_CTX_free(context->ssl_context);
    BIO_meth_free(context->socket_method);
    delete context;
}

tls_context_ptr tls_context_create(const tls_client_options& options, tls_reason& why) {
    ERR_clear_error();
    tls_context_ptr c(new tls_context);
    c->verify = options.verify;
    c->ssl_context = SSL_CTX_new(TLS_client_method());
    c->socket_method = make_socket_method();
    if (c->ssl_context == nullptr || c->socket_method == nullptr) {
        set_reason_from_queue(why, "cannot make a TLS context");
        return nullptr;
    }
    if (!configure(*c, options, why)) return nullptr;
    return c;
}
