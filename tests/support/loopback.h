// Plain loopback sockets for tests: connect, send, receive with deadlines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/socket.h"

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

// Connects to 127.0.0.1:port; NO_SOCKET on failure.
socket_t connect_loopback(std::uint16_t port);

bool send_text(socket_t s, std::string_view text);

// Receives until the peer closes or the deadline passes.
std::string receive_until_close(socket_t s, int timeout_ms);
// Receives until at least `count` bytes arrived, the peer closes or the deadline passes.
std::string receive_at_least(socket_t s, std::size_t count, int timeout_ms);
// Receives until `marker` appears, the peer closes or the deadline passes.
std::string receive_until(socket_t s, std::string_view marker, int timeout_ms);

// Waits until a socket listens on the port, without connecting to it (a
// probe connection would be a client of whatever listens there).
bool wait_for_listener(std::uint16_t port, int timeout_ms);
