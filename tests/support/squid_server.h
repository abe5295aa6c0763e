// A real squid from the system's packages, started by the test in the
// foreground on 127.0.0.1 with a throwaway configuration, as an upstream
// HTTP proxy. It caches nothing and never becomes the system's service: its
// pid, log and working files stay in a temporary directory of its own.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

class squid_server {
public:
    squid_server();
    ~squid_server();
    squid_server(const squid_server&) = delete;
    squid_server& operator=(const squid_server&) = delete;

    // Waits until it listens; false when it could not start.
    bool ready();
    std::uint16_t port() const { return port_; }
    // Its cache log and whatever it printed, for failure messages.
    std::string log() const;

private:
    std::string dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};
