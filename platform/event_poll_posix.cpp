/*
 * Wraps epoll and the non-blocking IPv4 TCP calls of an event-loop thread. The loop states what it
 * waits for in an event_watch, event_poll_apply passes changes to the kernel, event_poll_wait
 * hands back tokens with raw bits, and event_found turns those bits into the wanted conditions.
 * The watch mirrors what the kernel holds, so it has to stay with its socket while registered.
 * Connects are started here and judged later from the socket's own state.
 */
#include "platform/event_poll.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::uint32_t wanted_bits(const socket_watch& w) {
    std::uint32_t bits = 0;
    if (w.read) bits |= EPOLLIN;
    if (w.write) bits |= EPOLLOUT;
    if (w.exception) bits |= EPOLLPRI;
    return bits;
}

}  // namespace

event_poll_t event_poll_create() { return epoll_create1(EPOLL_CLOEXEC); }

void event_poll_close(event_poll_t p) {
    if (p != NO_EVENT_POLL) close(p);
}

bool event_poll_apply(event_poll_t p, event_watch& w) {
    const std::uint32_t bits = wanted_bits(w.wanted);
    if (bits == 0) {
        if (!w.registered) return true;
        // Cleared before the call, so even after a refused removal the next apply that wants
        // something uses an add.
        w.registered = false;
        return epoll_ctl(p, EPOLL_CTL_DEL, w.wanted.socket, nullptr) == 0;
    }
    // The token is compared too: a connection handed to another owner may want the same bits under
    // a new token.
    if (w.registered && bits == w.applied && w.token == w.applied_token) return true;
    epoll_event e{};
    e.events = bits;
    e.data.u64 = w.token;
    const int operation = w.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    // The system takes the flag on an add only.
    if (w.exclusive && operation == EPOLL_CTL_ADD) e.events |= EPOLLEXCLUSIVE;
    // The mirror fields change only on success, so the same call made again after a refusal is not
    // skipped as already applied.
    if (epoll_ctl(p, operation, w.wanted.socket, &e) != 0) return false;
    w.registered = true;
    w.applied = bits;
    w.applied_token = w.token;
    return true;
}

int event_poll_wait(event_poll_t p, event_report* reports, int timeout_ms) {
    epoll_event found[EVENT_POLL_BATCH];
    // The caller's array needs room for EVENT_POLL_BATCH reports. On failure n is -1, so the loop
    // copies nothing.
    const int n = epoll_wait(p, found, EVENT_POLL_BATCH, timeout_ms < 0 ? -1 : timeout_ms);
    for (int i = 0; i < n; ++i) {
        reports[i].token = found[i].data.u64;
        reports[i].raw = found[i].events;
    }
    return n;
}

void event_found(const socket_watch& wanted, std::uint32_t raw, socket_watch& found) {
    const bool broken = (raw & (EPOLLERR | EPOLLHUP)) != 0;
    found.readable = wanted.read && ((raw & EPOLLIN) != 0 || broken);
    found.writable = wanted.write && ((raw & EPOLLOUT) != 0 || broken);
    // With only read wanted, a bare EPOLLHUP gives readable alone; with only exception wanted, it
    // gives exceptional, so the report is not lost.
    found.exceptional = wanted.exception && ((raw & EPOLLPRI) != 0 || (broken && !wanted.read && !wanted.write));
}

bool socket_set_nonblocking(socket_t s, bool on) {
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0) return false;
    return fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

socket_t socket_accept_now(socket_t listening, std::uint32_t* peer_address_be) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    const socket_t s = accept4(listening, reinterpret_cast<sockaddr*>(&a), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) return NO_SOCKET;
    if (peer_address_be != nullptr) *peer_address_be = a.sin_addr.s_addr;
    return s;
}

socket_t socket_create_tcp_nonblocking() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return s < 0 ? NO_SOCKET : s;
}

bool socket_connect_start_ipv4(socket_t s, std::uint32_t address_be, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address_be;
    a.sin_port = htons(port);
    if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
    // EINPROGRESS is the normal start of a non-blocking connect; its outcome is asked for later.
    return errno == EINPROGRESS;
}

int socket_connect_error(socket_t s) {
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call can return 0 after a failed connect.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

int socket_connect_state(socket_t s) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return errno;
    if (info.tcpi_state == TCP_ESTABLISHED) return CONNECT_DONE;
    if (info.tcpi_state == TCP_SYN_SENT) return CONNECT_PENDING;
    // Refused or failed: the error is kept on the socket. A state with no
    // error (the peer closed already) is left to the wait for writability.
    const int error = socket_connect_error(s);
    return error != 0 ? error : CONNECT_PENDING;
}

int socket_peek_byte(socket_t s) {
    char byte = 0;
    const ssize_t n = recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return 1;
    if (n == 0) return 0;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 1 : -1;
}

int socket_idle_state(socket_t s) {
    char byte = 0;
    const ssize_t n = recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return IDLE_HAS_BYTES;
    // errno counts only when n is negative; a return of 0 is the peer's orderly close and falls
    // through to IDLE_CLOSED.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return IDLE_QUIET;
    return IDLE_CLOSED;
}

int raise_descriptor_limit(int wanted) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
    // Wanting 65536 with a soft limit of 1024 and a hard limit of 4096 gives a goal of 4096. A
    // goal at or below the soft limit changes nothing, so the limit is never lowered.
    const rlim_t goal = std::min<rlim_t>(static_cast<rlim_t>(wanted), r.rlim_max);
    if (goal > r.rlim_cur) {
        rlimit raised = r;
        raised.rlim_cur = goal;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    // An unlimited or very large limit is capped to fit the int result.
    return r.rlim_cur > static_cast<rlim_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(r.rlim_cur);
}

int processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}
