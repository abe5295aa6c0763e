// A TLS server made here with OpenSSL, for what a ready-made one cannot be
// told to do at the right moment: a key update or a renegotiation while
// its client is in the middle of a large upload. It serves one connection
// on a loopback port with a script, on a thread of its own; every socket
// call of it ends within a time limit, so a script never hangs a test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

struct ssl_st;

// The accepted connection, as the script sees it. Every call gives false
// once the connection failed; failure() then says what failed.
class scripted_tls_connection {
public:
    explicit scripted_tls_connection(ssl_st* ssl) : ssl_(ssl) {}
    // Reads until the marker has arrived; got gets everything read.
    bool read_until(std::string& got, std::string_view marker);
    // Reads until got holds count bytes more than it did.
    bool read_more(std::string& got, std::size_t count);
    bool write(std::string_view text);
    // A TLS 1.3 key update that asks the client to update its keys too.
    bool request_key_update();
    // A TLS 1.2 renegotiation: the hello request goes out now, and the
    // handshake runs inside the reads that follow.
    bool renegotiate();
    // The close-notify; the socket is closed when the script ends.
    void close_notify();
    void fail(std::string why) { failure_ = std::move(why); }
    const std::string& failure() const { return failure_; }

private:
    bool failed_call(const char* doing);
    ssl_st* ssl_;
    std::string failure_;
};

using tls_script = std::function<void(scripted_tls_connection&)>;

// Handshake messages the server received from its client, counted by type.
struct received_handshakes {
    std::atomic<int> client_hellos{0};
    std::atomic<int> key_updates{0};
};

class scripted_tls_server {
public:
    // version: TLS1_2_VERSION or TLS1_3_VERSION, the only one offered.
    // receive_buffer: SO_RCVBUF of the accepted socket (0: the system's),
    // small to make a client's sends wait.
    scripted_tls_server(const std::string& cert, const std::string& key, int version, tls_script script,
                        int receive_buffer = 0);
    ~scripted_tls_server();
    scripted_tls_server(const scripted_tls_server&) = delete;
    scripted_tls_server& operator=(const scripted_tls_server&) = delete;

    std::uint16_t port() const { return port_; }
    // Waits for the script to end; false when it did not in time.
    bool wait_done(int timeout_ms);
    // Empty when the server was set up and the script ran without a failure.
    std::string failure() const;
    const received_handshakes& received() const { return received_; }

private:
    void serve(const std::string& cert, const std::string& key, int version, const tls_script& script,
               int receive_buffer);
    int listener_ = -1;
    std::uint16_t port_ = 0;
    received_handshakes received_;
    std::atomic<bool> done_{false};
    std::string failure_;  // written by the server thread before done_
    std::thread thread_;
};
