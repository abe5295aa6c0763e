/*
 * Answers each complete request head with one fixed response, from a single thread that waits on
 * epoll. The constructor binds a loopback port and starts the thread, which accepts connections
 * and keeps unfinished heads per descriptor until the destructor stops it. Only that thread
 * touches the map of heads; the counters are atomic so that a test can read them meanwhile.
 */
#include "tests/load/busy_origin.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

busy_origin::busy_origin(std::string response) : response_(std::move(response)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    // The port was left at 0, so the kernel picks one and getsockname reads it back. On failure no
    // thread is started.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 4096) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    port_ = ntohs(a.sin_port);
    poll_fd_ = epoll_create1(0);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = listen_fd_;
    epoll_ctl(poll_fd_, EPOLL_CTL_ADD, listen_fd_, &e);
    thread_ = std::thread([this] { run(); });
}

busy_origin::~busy_origin() {
    stop_ = true;
    // The thread must end before the descriptors it uses are closed. Its wait times out every 100
    // ms, so it soon sees the flag.
    if (thread_.joinable()) thread_.join();
    if (poll_fd_ >= 0) close(poll_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
}

void busy_origin::run() {
    epoll_event found[256];
    while (!stop_) {
        const int n = epoll_wait(poll_fd_, found, 256, 100);
        for (int i = 0; i < n; ++i) {
            if (found[i].data.fd == listen_fd_) {
                accept_all();
            } else {
                serve(found[i].data.fd);
            }
        }
    }
    for (auto& [fd, held] : partial_) close(fd);
    partial_.clear();
}

void busy_origin::accept_all() {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK);
        if (fd < 0) return;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(poll_fd_, EPOLL_CTL_ADD, fd, &e);
        // Creates an empty entry, so that run() also closes connections that never sent anything.
        partial_[fd];
        const int now = ++open_;
        int most = most_open_.load();
        // A failed exchange reloads most, so the loop ends once the maximum is at least now.
        while (now > most && !most_open_.compare_exchange_weak(most, now)) {
        }
    }
}

// Responses are small: each fits the socket's send buffer, so a send
// that does not take it whole is a broken connection.
void busy_origin::serve(int fd) {
    char chunk[4096];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    std::string& held = partial_[fd];
    if (n > 0) held.append(chunk, static_cast<std::size_t>(n));
    // One read may carry several heads or part of one: each full head gets a response and the rest
    // stays held.
    for (std::size_t end = held.find("\r\n\r\n"); n > 0 && end != std::string::npos; end = held.find("\r\n\r\n")) {
        held.erase(0, end + 4);
        if (send(fd, response_.data(), response_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(response_.size())) break;
        ++answered_;
    }
    if (n > 0) return;
    partial_.erase(fd);
    close(fd);
    --open_;
}
