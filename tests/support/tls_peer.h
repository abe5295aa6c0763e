// A real TLS server for tests: `openssl s_server` on a loopback port,
// serving a given number of connections, one at a time. What the test
// writes to its input it sends to the client; what the client sends it
// prints to its output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

class tls_peer {
public:
    // extra: more s_server arguments (say "-tls1_2"); it runs in the
    // directory given, or in one of its own.
    tls_peer(const std::string& cert, const std::string& key, std::vector<std::string> extra = {},
             const std::string& dir = {}, int connections = 1);
    ~tls_peer();
    tls_peer(const tls_peer&) = delete;
    tls_peer& operator=(const tls_peer&) = delete;

    bool ready();
    std::uint16_t port() const { return port_; }
    // A line to the server's console: text it sends, or one of its
    // commands at the start of a line ("q": close-notify and close, "Q":
    // close without one, "r": renegotiate).
    bool type(std::string_view text);
    // Everything it printed so far, the client's bytes among it.
    std::string output() const;

private:
    std::string dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    int input_ = -1;
};
