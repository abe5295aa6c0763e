/*
 * Accepts connections on one thread and runs the script for each on a thread of its own. Bytes a
 * script reads pass through the connection's recorder into received_, and changed_ wakes the tests
 * waiting for them. One index names a connection in both received_ and open_sockets_; entries are
 * not removed, so it holds for the server's life. mutex_ guards this shared state. Shutdown runs
 * in order: the acceptor ends, open sockets are shut down to wake their scripts, then the workers
 * are joined.
 */
#include "tests/support/origin_server.h"

#include <chrono>
#include <poll.h>

namespace {

// Length of the body a request header announces; 0 without one.
std::size_t announced_body_length(std::string_view header) {
    static constexpr std::string_view name = "content-length:";
    std::string lower(header);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    const auto at = lower.find(name);
    if (at == std::string::npos) return 0;
    std::size_t value = 0;
    for (std::size_t i = at + name.size(); i < lower.size(); ++i) {
        if (lower[i] == ' ') continue;
        if (lower[i] < '0' || lower[i] > '9') break;
        // Builds the number digit by digit: for "content-length: 12" the value goes 1, then 1 * 10
        // + 2 = 12, and the carriage return ends the loop.
        value = value * 10 + static_cast<std::size_t>(lower[i] - '0');
    }
    return value;
}

}  // namespace

origin_connection::origin_connection(socket_t s, std::function<void(std::string_view)> record)
    : socket_(s), record_(std::move(record)) {}

std::string origin_connection::read_more(int timeout_ms) {
    pollfd p{socket_.get(), POLLIN, 0};
    // An empty result stands for time-out, close and failure alike, and the read functions treat
    // it as the end.
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    char chunk[4096];
    const int n = socket_receive(socket_.get(), chunk, sizeof chunk);
    if (n <= 0) return {};
    std::string got(chunk, static_cast<std::size_t>(n));
    // Recorded on arrival, so received() also shows bytes that still wait in pending_ for a script
    // to take them.
    record_(got);
    return got;
}

std::string origin_connection::read_request(int timeout_ms) {
    for (;;) {
        // Looks at pending_ before reading, since an earlier receive may have brought the next
        // request along already.
        const auto end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            // With the blank line at 50 and a Content-Length of 10, the request is 50 + 4 + 10 =
            // 64 bytes; bytes beyond that stay for the next read.
            const std::size_t total = end + 4 + announced_body_length(std::string_view(pending_).substr(0, end));
            if (pending_.size() >= total) {
                std::string request = pending_.substr(0, total);
                pending_.erase(0, total);
                return request;
            }
        }
        // The timeout applies to one receive, not to the whole request. When it runs out, the part
        // that came stays in pending_.
        const std::string more = read_more(timeout_ms);
        if (more.empty()) return {};
        pending_ += more;
    }
}

std::string origin_connection::read_head(int timeout_ms) {
    for (;;) {
        const auto end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = pending_.substr(0, end + 4);
            pending_.erase(0, end + 4);
            return head;
        }
        const std::string more = read_more(timeout_ms);
        if (more.empty()) return {};
        pending_ += more;
    }
}

std::string origin_connection::read_bytes(std::size_t count, int timeout_ms) {
    while (pending_.size() < count) {
        const std::string more = read_more(timeout_ms);
        // At close or time-out the bytes that did come are returned, so the result can be shorter
        // than count.
        if (more.empty()) break;
        pending_ += more;
    }
    std::string got = pending_.substr(0, count);
    pending_.erase(0, got.size());
    return got;
}

bool origin_connection::send_chunks(std::string_view bytes, const std::vector<std::size_t>& chunk_sizes, int pause_ms) {
    std::size_t sent = 0;
    std::size_t index = 0;
    while (sent < bytes.size()) {
        std::size_t size = bytes.size() - sent;
        if (!chunk_sizes.empty()) {
            // Sizes {3, 5} split 12 bytes into 3, 5 and 4, the last size being repeated and cut to
            // what remains. The minimum of 1 keeps a size of 0 from stalling the loop.
            size = std::min(size, std::max<std::size_t>(1, chunk_sizes[std::min(index, chunk_sizes.size() - 1)]));
            ++index;
        }
        std::size_t done = 0;
        // Finishes the chunk when a send takes part of it, so that a pause falls on chunk borders.
        while (done < size) {
            const int n = socket_send(socket_.get(), bytes.data() + sent + done, static_cast<int>(size - done));
            if (n < 0) return false;
            done += static_cast<std::size_t>(n);
        }
        sent += size;
        if (pause_ms > 0 && sent < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return true;
}

// Ends the traffic but keeps the descriptor, whose number is still listed in open_sockets_ until
// the script has returned.
void origin_connection::close() { socket_shutdown_both(socket_.get()); }

origin_server::origin_server(connection_script script) : origin_server(std::move(script), ipv4_loopback_be()) {}

origin_server::origin_server(connection_script script, std::uint32_t address_be) : script_(std::move(script)) {
    listener_.reset(socket_create_tcp());
    socket_set_reuse_address(listener_.get());
    // Port 0 lets the kernel choose. If binding or listening fails, port_ stays 0 and no acceptor
    // starts, which is why the destructor checks joinable().
    if (socket_bind_ipv4(listener_.get(), address_be, 0) && socket_listen(listener_.get(), 64)) {
        port_ = socket_local_port(listener_.get());
        acceptor_ = std::thread([this] { accept_loop(); });
    }
}

origin_server::~origin_server() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Set before the shutdown, so a connection accepted in between is closed instead of
        // getting a worker.
        stopping_ = true;
    }
    // Shutting the listener down wakes the blocked accept.
    socket_shutdown_both(listener_.get());
    if (acceptor_.joinable()) acceptor_.join();
    {
        // Wake scripts still waiting on a connection the relay keeps open.
        std::lock_guard<std::mutex> hold(mutex_);
        for (socket_t s : open_sockets_) socket_shutdown_both(s);
    }
    // Joined without the mutex, because workers need it to record bytes and to clear their socket.
    // The acceptor has ended by now, so nothing adds to workers_ any more.
    for (auto& w : workers_) w.join();
}

void origin_server::accept_loop() {
    for (;;) {
        const socket_t s = socket_accept(listener_.get(), nullptr);
        // Held for the rest of the round, so the new worker cannot record before its entries
        // exist.
        std::lock_guard<std::mutex> hold(mutex_);
        if (s == NO_SOCKET || stopping_) {
            socket_close(s);
            return;
        }
        const std::size_t index = received_.size();
        received_.emplace_back();
        open_sockets_.push_back(s);
        workers_.emplace_back([this, s, index] {
            origin_connection c(s, [this, index](std::string_view bytes) {
                std::lock_guard<std::mutex> hold(mutex_);
                // Goes by index, because a reference would dangle once a later connection makes
                // the vector grow.
                received_[index].append(bytes);
                changed_.notify_all();
            });
            // Runs without the mutex; the recorder takes it on each receive and would deadlock
            // otherwise.
            script_(c);
            // Forget the socket before it is closed, so its number is never
            // shut down after reuse.
            std::lock_guard<std::mutex> hold(mutex_);
            // The connection is declared before this lock, so it is destroyed after the lock is
            // released and the slot already cleared.
            open_sockets_[index] = NO_SOCKET;
        });
        changed_.notify_all();
    }
}

std::string origin_server::received(std::size_t connection) {
    std::lock_guard<std::mutex> hold(mutex_);
    return connection < received_.size() ? received_[connection] : std::string();
}

std::size_t origin_server::connections() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_.size();
}

bool origin_server::wait_connections(std::size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The condition is tested before sleeping, so connections accepted earlier count at once.
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= n; });
}

bool origin_server::wait_received(std::size_t connection, std::size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
        // The connection may not have been accepted yet, so its index is checked on each wake-up.
        return connection < received_.size() && received_[connection].size() >= count;
    });
}

connection_script origin_server::replying(std::string reply, std::vector<std::size_t> chunk_sizes, bool close_after) {
    // Several connections may run this script at the same time, so it must not change what it
    // captured.
    return [reply = std::move(reply), chunk_sizes = std::move(chunk_sizes), close_after](origin_connection& c) {
        while (!c.read_request().empty()) {
            // Pauses 20 ms between chunks when sizes are given; without them the reply goes out in
            // one piece.
            if (!c.send_chunks(reply, chunk_sizes, chunk_sizes.empty() ? 0 : 20)) return;
            if (close_after) break;
        }
        c.close();
    };
}
