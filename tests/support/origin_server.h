// A scripted origin server on 127.0.0.1 for relay tests: it accepts
// connections, records what each sent, and runs a script per connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/socket.h"

class origin_connection {
public:
    origin_connection(socket_t s, std::function<void(std::string_view)> record);

    // Reads until a complete request header (blank line) has arrived, plus
    // the body its Content-Length announces; empty at close or time-out.
    std::string read_request(int timeout_ms = 10000);
    // Reads until a header's blank line has arrived and returns the header;
    // what follows it stays for the next read.
    std::string read_head(int timeout_ms = 10000);
    // Reads until at least `count` bytes arrived in all.
    std::string read_bytes(std::size_t count, int timeout_ms = 10000);
    // Sends the bytes split into the given chunk sizes (the last size repeats;
    // none means one send), pausing briefly between chunks so that the relay
    // sees them as separate receives.
    bool send_chunks(std::string_view bytes, const std::vector<std::size_t>& chunk_sizes = {}, int pause_ms = 0);
    void close();
    socket_t socket() const { return socket_.get(); }

private:
    std::string read_more(int timeout_ms);

    owned_socket socket_;
    std::function<void(std::string_view)> record_;
    std::string pending_;
};

using connection_script = std::function<void(origin_connection&)>;

class origin_server {
public:
    explicit origin_server(connection_script script);
    // Listening on another loopback address (network byte order), so that
    // a test can stand several sites side by side.
    origin_server(connection_script script, std::uint32_t address_be);
    ~origin_server();
    origin_server(const origin_server&) = delete;
    origin_server& operator=(const origin_server&) = delete;

    std::uint16_t port() const { return port_; }
    // Everything received on the n-th accepted connection so far.
    std::string received(std::size_t connection = 0);
    std::size_t connections();
    // Waits until `n` connections were accepted.
    bool wait_connections(std::size_t n, int timeout_ms = 10000);
    // Waits until the n-th connection has received at least `count` bytes.
    bool wait_received(std::size_t connection, std::size_t count, int timeout_ms = 10000);

    // A script that answers every request on the connection with `reply`,
    // sent in `chunk_sizes`, and closes after the first reply when asked to.
    static connection_script replying(std::string reply, std::vector<std::size_t> chunk_sizes = {},
                                      bool close_after = true);

private:
    void accept_loop();

    connection_script script_;
    owned_socket listener_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> received_;
    std::vector<socket_t> open_sockets_;  // shut down when the server stops
    std::vector<std::thread> workers_;
    std::thread acceptor_;
    bool stopping_ = false;
};
