/*
 * Wraps the POSIX socket calls and turns their results into plain values: false, NO_SOCKET or -1
 * on failure, with the reason left in errno. A caller therefore has to ask socket_last_error on
 * the same thread, before another system call changes it. Sockets are created blocking, given
 * their options, and then bound and listened on or connected. The connect with a time limit makes
 * the socket non-blocking for its own duration and restores it afterwards. owned_socket ties the
 * shutdown and close of a socket to the lifetime of one object.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

sockaddr_in make_ipv4(std::uint32_t address_be, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address_be;
    // The address arrives in network order already; the port is the part that needs swapping.
    a.sin_port = htons(port);
    return a;
}

bool set_int_option(socket_t s, int level, int name, int value) {
    return setsockopt(s, level, name, &value, sizeof value) == 0;
}

bool set_time_option(socket_t s, int name, int milliseconds) {
    timeval t{};
    t.tv_sec = milliseconds / 1000;
    // The rest below a second goes in as microseconds: 1500 ms becomes 1 s and 500000 us. Zero in
    // both fields means no time-out to the kernel.
    t.tv_usec = (milliseconds % 1000) * 1000;
    return setsockopt(s, SOL_SOCKET, name, &t, sizeof t) == 0;
}

}  // namespace

bool socket_library_start() { return true; }
void socket_library_cleanup() {}

socket_t socket_create_tcp() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? NO_SOCKET : s;
}

void socket_close(socket_t s) {
    if (s != NO_SOCKET) close(s);
}

void socket_shutdown_both(socket_t s) {
    // Unlike a close, this acts on the connection itself, so a thread blocked in a receive on the
    // same socket wakes up.
    if (s != NO_SOCKET) shutdown(s, SHUT_RDWR);
}

void socket_shutdown_send(socket_t s) {
    if (s != NO_SOCKET) shutdown(s, SHUT_WR);
}

// Lets a listener bind its port again while old connections on it are still in TIME_WAIT; it has
// to be set before the bind.
bool socket_set_reuse_address(socket_t s) { return set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1); }
bool socket_set_keepalive(socket_t s) { return set_int_option(s, SOL_SOCKET, SO_KEEPALIVE, 1); }
bool socket_set_receive_buffer(socket_t s, int size) { return set_int_option(s, SOL_SOCKET, SO_RCVBUF, size); }
bool socket_set_send_buffer(socket_t s, int size) { return set_int_option(s, SOL_SOCKET, SO_SNDBUF, size); }
bool socket_set_no_delay(socket_t s) { return set_int_option(s, IPPROTO_TCP, TCP_NODELAY, 1); }
bool socket_set_receive_timeout(socket_t s, int milliseconds) { return set_time_option(s, SO_RCVTIMEO, milliseconds); }
bool socket_set_send_timeout(socket_t s, int milliseconds) { return set_time_option(s, SO_SNDTIMEO, milliseconds); }

bool socket_set_linger(socket_t s, bool on, std::uint16_t seconds) {
    linger l{};
    // With linger on and 0 seconds, a close drops unsent data and resets the connection instead of
    // ending it in order.
    l.l_onoff = on ? 1 : 0;
    l.l_linger = seconds;
    return setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0;
}

bool socket_bind_ipv4(socket_t s, std::uint32_t address_be, std::uint16_t port) {
    const sockaddr_in a = make_ipv4(address_be, port);
    return bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool socket_listen(socket_t s, int backlog) { return listen(s, backlog) == 0; }

socket_t socket_accept(socket_t s, std::uint32_t* peer_address_be) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int c = accept4(s, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (c < 0) return NO_SOCKET;
    // Read as an IPv4 address, so s has to be an IPv4 listener.
    if (peer_address_be) *peer_address_be = peer.sin_addr.s_addr;
    return c;
}

bool socket_connect_ipv4(socket_t s, std::uint32_t address_be, std::uint16_t port) {
    const sockaddr_in a = make_ipv4(address_be, port);
    int r;
    do {
        r = connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

namespace {

// The outcome of a connect begun without blocking, once the socket turns
// writable or the time is up.
bool finish_connect(socket_t s, int timeout_ms) {
    pollfd p{s, POLLOUT, 0};
    int ready;
    do {
        ready = poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    // A poll that runs out of time sets no error, so the code that
    // socket_error_is_connect_timed_out tests for is supplied here.
    if (ready == 0) errno = ETIMEDOUT;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // Writable means that the attempt has ended, not that it succeeded: a refused connect wakes
    // the poll too. The outcome is kept in SO_ERROR.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    // Hands the delayed error on through errno, so a refusal reads as ECONNREFUSED just as after a
    // blocking connect.
    errno = error;
    return error == 0;
}

bool set_blocking(socket_t s, bool blocking) {
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return false;
    // Changes the one flag and keeps the descriptor's other status flags.
    return fcntl(s, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

}  // namespace

bool socket_connect_ipv4_within(socket_t s, std::uint32_t address_be, std::uint16_t port, int timeout_ms) {
    // Without a limit, or when the socket cannot be made non-blocking, the plain connect runs and
    // the kernel's own time limit applies.
    if (timeout_ms <= 0 || !set_blocking(s, false)) return socket_connect_ipv4(s, address_be, port);
    const sockaddr_in a = make_ipv4(address_be, port);
    const bool at_once = connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    // The errno test relies on the connect just before it; any other error is final and skips the
    // wait.
    const bool connected = at_once || ((errno == EINPROGRESS || errno == EINTR) && finish_connect(s, timeout_ms));
    // Restoring the mode makes further system calls that may overwrite errno, so the connect's
    // error is saved around them.
    const int error = errno;
    set_blocking(s, true);
    errno = error;
    return connected;
}

std::uint16_t socket_local_port(socket_t s) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    // After a bind to port 0 this reveals the port that the system picked.
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

int socket_receive(socket_t s, char* buffer, int length) {
    // length must not be negative, as it would turn into a huge size. The count fits an int
    // because it cannot exceed length.
    const ssize_t n = recv(s, buffer, static_cast<std::size_t>(length), 0);
    return static_cast<int>(n);
}

int socket_send(socket_t s, const char* buffer, int length) {
    // A peer that has gone must not end the process through SIGPIPE.
    const ssize_t n = send(s, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    return static_cast<int>(n);
}

int socket_receive_now(socket_t s, char* buffer, int length) {
    const ssize_t n = recv(s, buffer, static_cast<std::size_t>(length), MSG_DONTWAIT);
    return static_cast<int>(n);
}

int socket_send_now(socket_t s, const char* buffer, int length) {
    // May take fewer bytes than offered; the count tells the caller where to go on.
    const ssize_t n = send(s, buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    return static_cast<int>(n);
}

int socket_last_error() { return errno; }
bool socket_error_is_interrupted(int error) { return error == EINTR; }

const char* socket_error_reason(int error, char* buffer, std::size_t buffer_size) {
    if (buffer == nullptr || buffer_size == 0) return "";
    // The GNU strerror_r may answer with a text of its own instead of the buffer.
    const char* text = strerror_r(error, buffer, buffer_size);
    if (text != buffer) std::snprintf(buffer, buffer_size, "%s", text);
    // A capital that starts a word, not one of an abbreviation.
    const bool starts_word = buffer[0] >= 'A' && buffer[0] <= 'Z' && (buffer[1] < 'A' || buffer[1] > 'Z');
    // "Connection refused" becomes "connection refused", while "RFS specific error" keeps its
    // capitals.
    if (starts_word) buffer[0] = static_cast<char>(buffer[0] - 'A' + 'a');
    return buffer;
}
bool socket_error_is_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
// A receive or send that reaches its socket time-out fails with the same code as one that would
// block, so the caller has to know which kind of call it made.
bool socket_error_is_timed_out(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool socket_error_is_connect_timed_out(int error) { return error == ETIMEDOUT; }

bool resolve_host_ipv4(const char* name, std::uint32_t* address_be) {
    addrinfo hints{};
    // Restricting the look-up to IPv4 is what makes the cast of the first answer to sockaddr_in
    // valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &answer) != 0 || answer == nullptr) return false;
    *address_be = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(answer);
    return true;
}

std::uint32_t dotted_to_ipv4(const char* text) { return inet_addr(text); }

void ipv4_to_dotted(std::uint32_t address_be, char* out, std::size_t out_size) {
    in_addr a{};
    a.s_addr = address_be;
    if (inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(out_size)) == nullptr && out_size > 0) out[0] = '\0';
}

std::uint32_t ipv4_loopback_be() { return htonl(INADDR_LOOPBACK); }
std::uint32_t ipv4_any_be() { return htonl(INADDR_ANY); }

owned_socket& owned_socket::operator=(owned_socket&& other) noexcept {
    // The other object gives up its socket before this one takes it, so the two never both own it;
    // reset closes the one held so far.
    if (this != &other) reset(other.release());
    return *this;
}

// Nothing is shut down here: closing the returned socket is now up to the caller.
socket_t owned_socket::release() {
    const socket_t s = socket_;
    socket_ = NO_SOCKET;
    return s;
}

void owned_socket::reset(socket_t s) {
    if (socket_ != NO_SOCKET) {
        // The shutdown has to come first, because after the close the number may already belong to
        // a new socket. For the same reason s must not be the socket already held.
        socket_shutdown_both(socket_);
        socket_close(socket_);
    }
    socket_ = s;
}
