/*
 * Forwards TCP connections and records what passes. The acceptor thread pairs each client with a
 * connection to the target and starts two pump threads, one for each direction. mutex_ guards
 * links_, the recorded text, directions_open and stopping_; changed_ wakes wait_finished() when a
 * link is added or a direction ends.
 */
#include "tests/support/tcp_tap.h"

#include <chrono>
#include <sys/socket.h>

#include "tests/support/loopback.h"

tcp_tap::tcp_tap(std::uint16_t target_port) : target_port_(target_port) {
    listener_.reset(socket_create_tcp());
    socket_set_reuse_address(listener_.get());
    // If this fails, port_ stays 0 and no thread is started.
    if (socket_bind_ipv4(listener_.get(), ipv4_loopback_be(), 0) && socket_listen(listener_.get(), 16)) {
        port_ = socket_local_port(listener_.get());
        acceptor_ = std::thread([this] { accept_loop(); });
    }
}

tcp_tap::~tcp_tap() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
        for (auto& l : links_) {
            socket_shutdown_both(l->near_end.get());
            socket_shutdown_both(l->far_end.get());
        }
    }
    // Wakes the acceptor out of its accept call. Once it is joined links_ no longer grows, so the
    // loop below needs no lock; holding one would deadlock, because each pump takes mutex_ before
    // it ends.
    socket_shutdown_both(listener_.get());
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& l : links_) {
        // A link accepted while stopping may still be waking up.
        socket_shutdown_both(l->near_end.get());
        socket_shutdown_both(l->far_end.get());
        if (l->towards.joinable()) l->towards.join();
        if (l->back.joinable()) l->back.join();
    }
}

void tcp_tap::accept_loop() {
    for (;;) {
        owned_socket near_end(socket_accept(listener_.get(), nullptr));
        std::lock_guard<std::mutex> hold(mutex_);
        // stopping_ is read under the mutex, so a connection accepted after the destructor set it
        // is dropped and gets no threads.
        if (!near_end.valid() || stopping_) return;
        auto l = std::make_unique<link>();
        l->near_end = std::move(near_end);
        l->far_end.reset(connect_loopback(target_port_));
        // The link lives on the heap, so this reference stays valid for the pumps while links_
        // grows.
        link& made = *l;
        links_.push_back(std::move(l));
        made.towards = std::thread([this, &made] { pump(made, made.near_end.get(), made.far_end.get(), &link::sent); });
        made.back = std::thread([this, &made] { pump(made, made.far_end.get(), made.near_end.get(), &link::returned); });
        changed_.notify_all();
    }
}

void tcp_tap::pump(link& l, socket_t from, socket_t to, std::string link::*record) {
    char chunk[16384];
    for (;;) {
        // A missing socket is treated as end of stream, so the direction is still counted down and
        // wait_finished() can succeed.
        const int n = from == NO_SOCKET ? 0 : socket_receive(from, chunk, sizeof chunk);
        if (n < 0 && socket_error_is_interrupted(socket_last_error())) continue;
        if (n <= 0) break;
        {
            // Recorded before it is sent on: whatever the receiver has seen is already in the
            // record, though the record may hold bytes that were not delivered.
            std::lock_guard<std::mutex> hold(mutex_);
            (l.*record).append(chunk, static_cast<std::size_t>(n));
        }
        if (!send_text(to, std::string_view(chunk, static_cast<std::size_t>(n)))) {
            // The receiving side is gone: so is the whole link.
            socket_shutdown_both(from);
            socket_shutdown_both(to);
            break;
        }
    }
    // Closes just the sending side, so the opposite direction can go on.
    if (to != NO_SOCKET) shutdown(to, SHUT_WR);
    std::lock_guard<std::mutex> hold(mutex_);
    --l.directions_open;
    changed_.notify_all();
}

std::size_t tcp_tap::connections() {
    std::lock_guard<std::mutex> hold(mutex_);
    return links_.size();
}

std::string tcp_tap::sent(std::size_t connection) {
    std::lock_guard<std::mutex> hold(mutex_);
    return connection < links_.size() ? links_[connection]->sent : std::string();
}

std::string tcp_tap::returned(std::size_t connection) {
    std::lock_guard<std::mutex> hold(mutex_);
    return connection < links_.size() ? links_[connection]->returned : std::string();
}

bool tcp_tap::wait_finished(std::size_t connection, int timeout_ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
        // A connection that does not exist yet is waited for as well.
        return connection < links_.size() && links_[connection]->directions_open == 0;
    });
}
