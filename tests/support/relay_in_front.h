// The built relay in front of an upstream server on loopback, as a user
// starts it: a configuration file in a work directory naming its own port,
// the upstream and the log, then the test's own lines. It is stopped when
// this record goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/valtro_process.h"

class relay_in_front {
public:
    // Writes <work_dir>/valtro.cfg: Port, Proxy upstream_host, ProxyPort
    // upstream_port (neither Proxy line when upstream_port is 0), Log
    // valtro.log, then extra_lines; starts the relay from it and waits
    // (bounded) for its listener.
    relay_in_front(const std::string& work_dir, std::uint16_t upstream_port, std::string_view extra_lines,
                   std::string_view upstream_host = "127.0.0.1");
    // The same from the positional command line: the relay's port, the
    // upstream 127.0.0.1:upstream_port, then the arguments given.
    relay_in_front(const std::string& work_dir, std::uint16_t upstream_port, const std::vector<std::string>& arguments);
    ~relay_in_front();
    relay_in_front(const relay_in_front&) = delete;
    relay_in_front& operator=(const relay_in_front&) = delete;

    // True once the relay listens on port().
    bool listening() const { return listening_; }
    std::uint16_t port() const { return port_; }
    // http://127.0.0.1:<port> and the path.
    std::string url(std::string_view path) const;
    std::vector<std::string> urls(const std::vector<std::string>& paths) const;
    std::string log_text() const { return process_.file_text("valtro.log"); }
    std::string error_text() const { return process_.error_text(); }

    // Sends the shutdown signal and waits (bounded): the log is complete
    // afterwards. The exit status as valtro_process::wait_exit gives it.
    int stop();

private:
    static constexpr int wait_ms = 15000;

    std::uint16_t port_;
    valtro_process process_;
    bool listening_ = false;
    bool stopped_ = false;
};
