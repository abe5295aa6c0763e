// A BIO over the platform's socket calls. OpenSSL's own socket BIO would
// work too, but it sends without MSG_NOSIGNAL and needs the socket itself
// non-blocking; this one leaves the socket blocking for everything else
// and moves bytes only when they can move at once.
#include <openssl/bio.h>

#include "tls/tls_records.h"

namespace {

tls_session& session_of(BIO* bio) { return *static_cast<tls_session*>(BIO_get_data(bio)); }

// A call that could not move anything now is retried once the socket
// allows it; any other error is the session's end.
int moved_or_retry(BIO* bio, int result, bool reading) {
    if (result >= 0) return result;
    tls_session& t = session_of(bio);
    const int error = socket_last_error();
    if (socket_error_is_would_block(error) || socket_error_is_interrupted(error)) {
        if (reading) {
            BIO_set_retry_read(bio);
        } else {
            BIO_set_retry_write(bio);
        }
    } else {
        t.socket_error = error;
    }
    return -1;
}

int socket_bio_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    return moved_or_retry(bio, socket_send_now(session_of(bio).socket, data, length), false);
}

int socket_bio_read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    return moved_or_retry(bio, socket_receive_now(session_of(bio).socket, data, length), true);
}

// Nothing is buffered here, so a flush has nothing to do; every other
// control is unknown to this BIO.
long socket_bio_control(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int socket_bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The socket belongs to the caller of the session.
int socket_bio_destroy(BIO* bio) { return bio != nullptr ? 1 : 0; }

}  // namespace

BIO_METHOD* make_socket_method() {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "valtro socket");
    if (method == nullptr) return nullptr;
    const bool set = BIO_meth_set_write(method, socket_bio_write) == 1 &&
                     BIO_meth_set_read(method, socket_bio_read) == 1 &&
                     BIO_meth_set_ctrl(method, socket_bio_control) == 1 &&
                     BIO_meth_set_create(method, socket_bio_create) == 1 &&
                     BIO_meth_set_destroy(method, socket_bio_destroy) == 1;
    if (!set) {
        BIO_meth_free(method);
        return nullptr;
    }
    return method;
}

BIO* make_socket_bio(BIO_METHOD* method, tls_session& t) {
    BIO* bio = BIO_new(method);
    if (bio != nullptr) BIO_set_data(bio, &t);
    return bio;
}
