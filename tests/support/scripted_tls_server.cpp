/*
 * Serves one TLS client on a background thread and lets a script drive the session. The
 * constructor opens the listening socket before it starts the thread, so port() is valid and a
 * client can connect at once. serve() then accepts, shakes hands, runs the script and copies the
 * connection's failure into failure_. done_ is set after that: it is what makes the plain string
 * failure_ readable from the test's thread, so wait_done() comes before failure(). The counters in
 * received_ are atomic and can be read while the script still runs.
 */
#include "tests/support/scripted_tls_server.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Each accept, read or write of the server ends within this.
constexpr int CALL_LIMIT_MS = 10000;

// OpenSSL calls this for protocol messages in both directions; write_p 0 means received, and the
// first byte of a handshake message is its type. The opening handshake counts too, so one
// renegotiation the client answered brings client_hellos to 2.
void count_handshake(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
    if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len == 0) return;
    auto& received = *static_cast<received_handshakes*>(arg);
    const unsigned char type = *static_cast<const unsigned char*>(buf);
    if (type == SSL3_MT_CLIENT_HELLO) ++received.client_hellos;
    if (type == SSL3_MT_KEY_UPDATE) ++received.key_updates;
}

// Takes the oldest queued error and drops the rest, so that a later failure is not described by
// leftovers of this one.
std::string openssl_failure(const char* doing) {
    char text[200];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return std::string(doing) + ": " + text;
}

void limit_calls(int fd) {
    // Whole seconds: 10000 ms gives 10. A limit under 1000 ms would become 0, which means no limit
    // at all.
    const timeval limit{CALL_LIMIT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// A listening socket on 127.0.0.1 at a port the system picks; the
// receive buffer is set here, so that accepted sockets start with it.
int listen_on_loopback(std::uint16_t* port, int receive_buffer) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    // The receive limit on a listening socket also bounds accept(), so a client that does not come
    // cannot hold the thread forever.
    limit_calls(fd);
    return fd;
}

SSL_CTX* server_context(const std::string& cert, const std::string& key, int version, std::string& failure) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // Minimum and maximum are the same version, so the handshake cannot settle on another one. On
    // success the caller owns the context.
    if (context == nullptr || SSL_CTX_set_min_proto_version(context, version) != 1 ||
        SSL_CTX_set_max_proto_version(context, version) != 1 ||
        SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        failure = openssl_failure("server context");
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

}  // namespace

bool scripted_tls_connection::failed_call(const char* doing) {
    // The first failure is kept, as later ones tend to follow from it.
    if (failure_.empty()) failure_ = openssl_failure(doing);
    return false;
}

bool scripted_tls_connection::read_until(std::string& got, std::string_view marker) {
    char buffer[16384];
    // The whole of got is searched each time, so a marker split between two reads is found. One
    // already in got on entry ends the call without reading, and bytes after the marker may be in
    // got as well.
    while (got.find(marker) == std::string::npos) {
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        // The client's orderly close counts as a failure here too, like an error or a time limit.
        if (n <= 0) return failed_call("read");
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool scripted_tls_connection::read_more(std::string& got, std::size_t count) {
    char buffer[16384];
    const std::size_t wanted = got.size() + count;
    while (got.size() < wanted) {
        // Asks for no more than is missing, so later bytes stay for the next read: for a count of
        // 20000 the first request is 16384, and if that is filled the next is 3616.
        const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min(sizeof buffer, wanted - got.size())));
        if (n <= 0) return failed_call("read");
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

bool scripted_tls_connection::write(std::string_view text) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, text.data(), text.size(), &written) != 1) return failed_call("write");
    return true;
}

bool scripted_tls_connection::request_key_update() {
    // SSL_key_update merely marks the update as due; SSL_do_handshake sends it. The client's own
    // update arrives during later reads and is counted there.
    if (SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(ssl_) != 1) {
        return failed_call("key update");
    }
    return true;
}

bool scripted_tls_connection::renegotiate() {
    // True means the request went out, not that the client agreed; received().client_hellos shows
    // that. On a TLS 1.3 session SSL_renegotiate fails.
    if (SSL_renegotiate(ssl_) != 1 || SSL_do_handshake(ssl_) != 1) return failed_call("renegotiation");
    return true;
}

void scripted_tls_connection::close_notify() { SSL_shutdown(ssl_); }

scripted_tls_server::scripted_tls_server(const std::string& cert, const std::string& key, int version,
                                         tls_script script, int receive_buffer) {
    listener_ = listen_on_loopback(&port_, receive_buffer);
    if (listener_ < 0) {
        failure_ = "no listening socket";
        // No thread will run, so done_ is set here; wait_done() returns at once and failure()
        // gives the reason.
        done_ = true;
        return;
    }
    // The paths are captured by copy because the thread outlives the constructor's arguments.
    thread_ = std::thread([this, cert, key, version, script = std::move(script), receive_buffer] {
        serve(cert, key, version, script, receive_buffer);
        done_ = true;
    });
}

scripted_tls_server::~scripted_tls_server() {
    // Wakes a thread still waiting in accept(). The descriptor is closed after the join, so its
    // number cannot be reused while serve() holds it. A running script is not interrupted: the
    // join waits for it.
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
}

void scripted_tls_server::serve(const std::string& cert, const std::string& key, int version,
                                const tls_script& script, int receive_buffer) {
    SSL_CTX* context = server_context(cert, key, version, failure_);
    if (context == nullptr) return;
    const int fd = accept(listener_, nullptr, nullptr);
    SSL* ssl = fd >= 0 ? SSL_new(context) : nullptr;
    if (ssl == nullptr) {
        failure_ = fd >= 0 ? "no session" : "no client came";
    } else {
        if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        limit_calls(fd);
        SSL_set_fd(ssl, fd);
        // Set before SSL_accept, or the first client hello would be missed.
        SSL_set_msg_callback(ssl, count_handshake);
        SSL_set_msg_callback_arg(ssl, &received_);
        scripted_tls_connection c(ssl);
        if (SSL_accept(ssl) == 1) {
            script(c);
        } else {
            c.fail(openssl_failure("handshake"));
        }
        failure_ = c.failure();
    }
    SSL_free(ssl);
    // SSL_set_fd leaves the descriptor's ownership here, so SSL_free does not close it.
    if (fd >= 0) close(fd);
    SSL_CTX_free(context);
}

bool scripted_tls_server::wait_done(int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done_) {
        // Giving up does not stop the thread; the destructor still waits for it.
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string scripted_tls_server::failure() const { return done_ ? failure_ : "still running"; }
