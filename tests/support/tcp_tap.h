// A recording relay on 127.0.0.1 for tests that must see the bytes on a wire
// they do not own: every connection made to the tap is connected on to
// 127.0.0.1:target_port, its bytes pass unchanged both ways (an end of
// sending passes on as one), and both directions are kept for comparison.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/socket.h"

class tcp_tap {
public:
    explicit tcp_tap(std::uint16_t target_port);
    ~tcp_tap();
    tcp_tap(const tcp_tap&) = delete;
    tcp_tap& operator=(const tcp_tap&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t connections();
    // What the n-th connection carried towards the target, and back from it.
    std::string sent(std::size_t connection);
    std::string returned(std::size_t connection);
    // Waits until both directions of the n-th connection have ended.
    bool wait_finished(std::size_t connection, int timeout_ms);

private:
    struct link {
        owned_socket near_end;  // accepted from the client
        owned_socket far_end;   // connected to the target
        std::string sent, returned;
        int directions_open = 2;
        std::thread towards, back;
    };

    void accept_loop();
    void pump(link& l, socket_t from, socket_t to, std::string link::*record);

    std::uint16_t target_port_;
    owned_socket listener_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<link>> links_;
    std::thread acceptor_;
    bool stopping_ = false;
};
