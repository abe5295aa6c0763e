/*
 * Finds free ports, connects to them and moves bytes over TCP sockets for tests. The receiving
 * functions fix one deadline on entry and hand it to a shared single-receive step, so many small
 * receives draw on one time budget. A port found here is not held for the caller, who must bind it
 * soon. After starting a program on it, a test can watch the kernel's socket table until the
 * listener shows up.
 */
#include "tests/support/loopback.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <poll.h>
#include <random>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

int milliseconds_left(clock_type::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    // Clamped at 0, since poll takes a negative timeout as no limit at all.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Appends one receive; false once the peer closed, failed or time ran out.
bool receive_some(socket_t s, std::string& into, clock_type::time_point deadline) {
    pollfd p{s, POLLIN, 0};
    const int left = milliseconds_left(deadline);
    if (left == 0 || poll(&p, 1, left) <= 0) return false;
    char chunk[4096];
    const int n = socket_receive(s, chunk, sizeof chunk);
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

namespace {

constexpr int lowest_test_port = 10000;

// First port the kernel hands out to outgoing connections.
int lowest_ephemeral_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // Stays 0 when the file cannot be opened, which sends free_loopback_port to the kernel's own
    // choice.
    int low = 0;
    range >> low;
    return low;
}

bool can_listen_on(std::uint16_t port) {
    owned_socket s(socket_create_tcp());
    // Binding to the wildcard address rather than loopback alone also fails when another socket
    // holds the port on some other local address.
    return socket_bind_ipv4(s.get(), ipv4_any_be(), port);
}

}  // namespace

std::uint16_t free_loopback_port() {
    // Ports below the ephemeral range: between this choice and the program's
    // bind, an outgoing connection of another test could take an ephemeral
    // port as its own local port.
    const int low = lowest_ephemeral_port();
    // Asks for a range of more than 1000 ports. With a lower bound of 32768 the choice is 10000 to
    // 32767; with 11000 the test fails and the kernel picks below.
    if (low > lowest_test_port + 1000) {
        // Seeded from the system, because a fixed seed would make test processes running side by
        // side try the same ports in the same order.
        thread_local std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<int> ports(lowest_test_port, low - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto port = static_cast<std::uint16_t>(ports(pick));
            if (can_listen_on(port)) return port;
        }
    }
    owned_socket s(socket_create_tcp());
    // Port 0 lets the kernel choose, so the number has to be read back from the socket. A result
    // of 0 means that no port was found.
    if (!socket_bind_ipv4(s.get(), ipv4_loopback_be(), 0)) return 0;
    return socket_local_port(s.get());
}

socket_t connect_loopback(std::uint16_t port) {
    const socket_t s = socket_create_tcp();
    if (s == NO_SOCKET) return NO_SOCKET;
    if (!socket_connect_ipv4(s, ipv4_loopback_be(), port)) {
        socket_close(s);
        return NO_SOCKET;
    }
    return s;
}

bool send_text(socket_t s, std::string_view text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // A send may take part of the text: if 4 of 10 bytes went out, the next round offers the 6
        // from offset 4.
        const int n = socket_send(s, text.data() + sent, static_cast<int>(text.size() - sent));
        if (n < 0) {
            if (socket_error_is_interrupted(socket_last_error())) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string receive_until_close(socket_t s, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    while (receive_some(s, got, deadline)) {
    }
    return got;
}

std::string receive_at_least(socket_t s, std::size_t count, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    // The size is tested first, so a count of 0 returns without touching the socket. One receive
    // takes up to 4096 bytes, so the result can be longer than asked.
    while (got.size() < count && receive_some(s, got, deadline)) {
    }
    return got;
}

std::string receive_until(socket_t s, std::string_view marker, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string got;
    // Searches the whole text again after a receive, so a marker split between two receives is
    // still found. Bytes that came along after the marker are returned too.
    while (got.find(marker) == std::string::npos && receive_some(s, got, deadline)) {
    }
    return got;
}

namespace {

// The kernel's table of IPv4 TCP sockets lists listeners with state 0A.
bool port_is_listening(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (colon == std::string::npos || state != "0A") continue;
        // The port is in hexadecimal after the colon: a local address ending in :1F90 is port
        // 8080.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
    return false;
}

}  // namespace

bool wait_for_listener(std::uint16_t port, int timeout_ms) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    // Looks every 20 ms; a timeout of 0 returns false without a look.
    while (clock_type::now() < deadline) {
        if (port_is_listening(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}
