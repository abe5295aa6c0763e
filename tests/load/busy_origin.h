// An origin for load tests: one thread drives every connection through
// epoll, so thousands of kept-alive connections cost no thread each. Every
// request head it reads gets the one response, on a connection that stays
// open.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

class busy_origin {
public:
    explicit busy_origin(std::string response);
    ~busy_origin();
    busy_origin(const busy_origin&) = delete;
    busy_origin& operator=(const busy_origin&) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    std::uint16_t port() const { return port_; }
    // Connections open now, and the most that were open at once.
    int open_connections() const { return open_.load(); }
    int most_open() const { return most_open_.load(); }
    long answered() const { return answered_.load(); }

private:
    void run();
    void accept_all();
    void serve(int fd);

    std::string response_;
    int listen_fd_ = -1;
    int poll_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<int> most_open_{0};
    std::atomic<long> answered_{0};
    std::map<int, std::string> partial_;  // what each connection has read of a head not yet answered
    std::thread thread_;
};
