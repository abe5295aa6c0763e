// What the net tests share: the process globals as start-up leaves them,
// the log read back from its file, and plain loopback socket pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/socket.h"

// Logging to a temporary file with the log thread running, the code page
// files of the build loaded, the translation tables built and the protocol
// patterns compiled.
class net_environment : public ::testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;
};

// Opens the listening socket on 127.0.0.1 (any free port) and starts the
// server thread on it.
void start_server_thread();
// Stops it the way the process does at exit.
void stop_server_thread();
// Stops the server thread, waits until it and every event-loop worker
// ended, and starts it again on a new listening socket with that many
// Workers (0: the thread modes).
void restart_server_thread(int workers);

// Marks the start of a test's share of the log; later reads see only what
// was written after the mark.
void mark_log_start();
// The messages written since the mark, without their time stamps.
std::vector<std::string> log_since_mark();
// Whether a message has the form of a log format: "%d" stands for any
// decimal number, every other character for itself.
bool message_matches(std::string_view message, std::string_view format);
// Waits until a message of that form was written since the mark.
bool wait_for_log(std::string_view format, int timeout_ms = 10000);
// Index of the first message at or after `from` of that form; -1 if none.
int find_message(const std::vector<std::string>& messages, std::string_view format, int from = 0);

struct close_report {
    std::int32_t from_client = 0;
    std::int32_t to_upstream = 0;
    std::int32_t from_upstream = 0;
    std::int32_t to_client = 0;
    int thread = 0;
};
// The first close report since the mark.
std::optional<close_report> first_close_report();

// A connected pair of TCP sockets on 127.0.0.1.
struct tcp_pair {
    owned_socket near;
    owned_socket far;
};
tcp_pair make_tcp_pair();

struct received_bytes {
    std::string bytes;
    bool closed = false;  // the peer closed (rather than time running out)
};
received_bytes receive_to_close(socket_t s, int timeout_ms = 10000);

// The active_threads count with no connection running.
constexpr std::int32_t BASE_THREADS = 3;
bool wait_for_active_threads(std::int32_t count, int timeout_ms = 10000);
