// A real nginx from the system's packages, started in the foreground on
// 127.0.0.1 with a configuration of the test's own, as an upstream server.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

// The nginx binary, or empty when it is not installed.
std::string nginx_binary();
// True when tests must not skip for a missing nginx (under CI).
bool nginx_required();

class nginx_server {
public:
    // `server_block` is the body of one server { } block; "@PORT@" in it is
    // replaced by the listening port and "@ROOT@" by the document root. The
    // document root is <work_dir>/www.
    nginx_server(const std::string& work_dir, const std::string& server_block, int worker_processes = 0);
    ~nginx_server();
    nginx_server(const nginx_server&) = delete;
    nginx_server& operator=(const nginx_server&) = delete;

    bool ready();
    std::uint16_t port() const { return port_; }
    std::string root() const { return work_dir_ + "/www"; }
    std::string error_log() const;

private:
    std::string work_dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
};
