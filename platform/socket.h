// Thin layer over the operating system's IPv4 stream sockets.
// Everything the relay does with sockets goes through here, so another
// platform only needs another implementation of this header.
#pragma once

#include <cstddef>
#include <cstdint>

using socket_t = int;
constexpr socket_t NO_SOCKET = -1;

// Socket library start-up and clean-up; nothing to do on POSIX.
bool socket_library_start();
void socket_library_cleanup();

socket_t socket_create_tcp();
void socket_close(socket_t s);
void socket_shutdown_both(socket_t s);
// Ends the sending side only: the peer reads an end of stream and may
// still answer.
void socket_shutdown_send(socket_t s);

bool socket_set_reuse_address(socket_t s);
bool socket_set_keepalive(socket_t s);
bool socket_set_linger(socket_t s, bool on, std::uint16_t seconds);
bool socket_set_receive_buffer(socket_t s, int size);
bool socket_set_send_buffer(socket_t s, int size);
// Sends each block at once instead of holding small ones back for an ACK.
bool socket_set_no_delay(socket_t s);
// A blocking receive or send that waited this long returns (a send with
// what it sent so far, else -1 with a timed-out error), so that the
// caller can look at its clocks; 0 waits for ever.
bool socket_set_receive_timeout(socket_t s, int milliseconds);
bool socket_set_send_timeout(socket_t s, int milliseconds);

// Addresses and ports are in network byte order / host order respectively.
bool socket_bind_ipv4(socket_t s, std::uint32_t address_be, std::uint16_t port);
bool socket_listen(socket_t s, int backlog);
// Returns the accepted socket or NO_SOCKET; the peer's address is stored
// when peer_address_be is not null.
socket_t socket_accept(socket_t s, std::uint32_t* peer_address_be);
bool socket_connect_ipv4(socket_t s, std::uint32_t address_be, std::uint16_t port);
// The same, given up after timeout_ms (0 or less: no limit); a connect that
// ran out of time, here or in the kernel, fails with an error that
// socket_error_is_connect_timed_out knows. The socket stays blocking.
bool socket_connect_ipv4_within(socket_t s, std::uint32_t address_be, std::uint16_t port, int timeout_ms);
// Port the socket is bound to, in host order; 0 on failure.
std::uint16_t socket_local_port(socket_t s);

// Return the byte count, 0 on orderly close (receive only), or -1 with the
// error in socket_last_error(). A send never raises a signal.
int socket_receive(socket_t s, char* buffer, int length);
int socket_send(socket_t s, const char* buffer, int length);
// The same without ever blocking on the socket, which itself stays
// blocking: -1 with socket_error_is_would_block when nothing can move now.
int socket_receive_now(socket_t s, char* buffer, int length);
int socket_send_now(socket_t s, const char* buffer, int length);

// The calling thread's last socket error code.
int socket_last_error();
bool socket_error_is_interrupted(int error);
// What an error code means, in lower case as it reads inside a sentence
// ("address already in use"); the buffer holds the text.
const char* socket_error_reason(int error, char* buffer, std::size_t buffer_size);
bool socket_error_is_would_block(int error);
// A receive or send that ended at its time-out.
bool socket_error_is_timed_out(int error);
bool socket_error_is_connect_timed_out(int error);

// First IPv4 address of a host-name look-up, network byte order.
bool resolve_host_ipv4(const char* name, std::uint32_t* address_be);
// Dotted-decimal text to an address; whatever the conversion yields is
// returned (the all-ones address for text that does not convert).
std::uint32_t dotted_to_ipv4(const char* text);
// Address to dotted-decimal text; the buffer needs 16 bytes.
void ipv4_to_dotted(std::uint32_t address_be, char* out, std::size_t out_size);

std::uint32_t ipv4_loopback_be();  // 127.0.0.1
std::uint32_t ipv4_any_be();       // 0.0.0.0

// Owns one socket: shuts it down in both directions and closes it exactly
// once, when reset or destroyed.
class owned_socket {
public:
    owned_socket() = default;
    explicit owned_socket(socket_t s) : socket_(s) {}
    owned_socket(const owned_socket&) = delete;
    owned_socket& operator=(const owned_socket&) = delete;
    owned_socket(owned_socket&& other) noexcept : socket_(other.release()) {}
    owned_socket& operator=(owned_socket&& other) noexcept;
    ~owned_socket() { reset(); }

    socket_t get() const { return socket_; }
    bool valid() const { return socket_ != NO_SOCKET; }
    socket_t release();
    void reset(socket_t s = NO_SOCKET);

private:
    socket_t socket_ = NO_SOCKET;
};
