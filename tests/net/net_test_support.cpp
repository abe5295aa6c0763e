/*
 * Runs the relay's server thread and log writer inside the test process and gives tests the means
 * to watch them. The environment opens a temporary log and loads the code pages and patterns once;
 * the server thread is then started, stopped or restarted around changes to the shared options.
 * Log checks read the file back from the last mark, so a test marks first, acts, and then waits
 * for a message. Socket helpers make connected pairs and collect bytes under a deadline.
 */
#include "tests/net/net_test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "control/settings.h"
#include "log/log.h"
#include "net/event_relay.h"
#include "net/listener.h"
#include "platform/thread.h"
#include "stream/framing/protocol_patterns.h"
#include "tests/support/valtro_process.h"

#ifndef VALTRO_BUILD_DIR
#error "VALTRO_BUILD_DIR must name the build directory holding the code page files"
#endif

namespace fs = std::filesystem;

namespace {

std::string log_path;
std::FILE* log_file = nullptr;
// Where the text after the last mark begins; readers of the log start here, so messages of earlier
// tests are not found again.
std::streamoff mark_offset = 0;
std::atomic<int> mark_number{0};

// Opens the file anew for each call, so a polling caller sees what the log writer has added since.
std::string log_text_from(std::streamoff offset) {
    std::ifstream in(log_path, std::ios::binary);
    in.seekg(offset);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each entry is a time stamp line followed by the message, indented by a tab.
std::vector<std::string> messages_of(const std::string& text) {
    std::vector<std::string> messages;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '\t') messages.push_back(line.substr(1));
    }
    return messages;
}

}  // namespace

void net_environment::SetUp() {
    char pattern[] = "/tmp/valtro-net-log-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the log is opened again below as a stream, in append mode.
    close(fd);
    log_path = pattern;
    log_file = std::fopen(log_path.c_str(), "a");
    ASSERT_NE(log_file, nullptr);
    log_queue_init();
    log_configure(log_file, true);
    ASSERT_TRUE(start_thread(log_writer, &settings.log_thread));

    for (int i = 0; i < CODEPAGE_FILE_COUNT; ++i) {
        const std::string file = (fs::path(VALTRO_BUILD_DIR) / codepage_file_names[i]).string();
        ASSERT_TRUE(load_codepage_file(i, file.c_str())) << file;
    }
    // As start-up does: the UTF-8 conversions read every page's mapping.
    ASSERT_TRUE(build_unicode_pages(codepage_data));
    build_tables(settings);
    ASSERT_EQ(compile_fixed_patterns(), nullptr);
    // Host lines are rewritten only once HOST_FORMAT exists (start_server_thread).
    options.ReplaceHost = 0;
    options.CutAlive = 0;
    // The resting count, which wait_for_active_threads can later be asked to see again.
    settings.active_threads.store(BASE_THREADS);
}

// The writer is stopped and the log detached before the file is closed, since both use the stream.
void net_environment::TearDown() {
    log_writer_stop();
    log_configure(nullptr, false);
    std::fclose(log_file);
    std::remove(log_path.c_str());
}

void start_server_thread() {
    owned_socket listener(socket_create_tcp());
    ASSERT_TRUE(listener.valid());
    socket_set_reuse_address(listener.get());
    ASSERT_TRUE(socket_bind_ipv4(listener.get(), ipv4_loopback_be(), 0));
    ASSERT_TRUE(socket_listen(listener.get(), options.InputQueue));
    process.listen_socket = listener.release();
    // The bind to port 0 let the system choose, so the real port is known only now; the host
    // format below is built from it.
    process.listen_port = socket_local_port(process.listen_socket.load());
    process.proxy_address = ipv4_loopback_be();
    ASSERT_TRUE(compile_host_format(host_format_text(options.HostName, options.HostIp, process.listen_port)));
    options.ReplaceHost = 1;
    settings.exit_requested.store(0);
    ASSERT_TRUE(start_thread(accept_clients, nullptr));
    // An id of -1 means no server thread is running; returning earlier would let
    // stop_server_thread take a thread not yet recorded for one that has ended.
    ASSERT_TRUE(wait_until([] { return settings.server_thread.load() != -1; }, 10000));
}

void stop_server_thread() {
    // The flag goes up before the shutdown, so a thread woken from its accept already finds the
    // exit requested.
    settings.exit_requested.store(1);
    socket_shutdown_both(process.listen_socket.load());
    // The thread reads the options for every client it admits: they may be
    // changed only once it has ended.
    EXPECT_TRUE(wait_until([] { return settings.server_thread.load() == -1 && running_event_workers() == 0; }, 10000))
        << "the server thread did not end";
    // Taking the socket out of the shared field in one step leaves no closed descriptor behind
    // there, and a second stop closes nothing.
    const socket_t listen_socket = process.listen_socket.exchange(NO_SOCKET);
    if (listen_socket != NO_SOCKET) socket_close(listen_socket);
}

// The change runs between the two, while no server thread or event worker reads the options.
void restart_server_thread(const std::function<void()>& change) {
    stop_server_thread();
    change();
    start_server_thread();
}

// Writes a numbered line through the log itself and waits until it is in the file. Messages queued
// before it are thereby left behind the mark, and the fresh number keeps an older mark from
// matching.
void mark_log_start() {
    const int number = ++mark_number;
    const std::string mark = "Test : mark " + std::to_string(number) + " .";
    log_message("Test : mark %d .", number);
    std::streamoff found = -1;
    const bool written = wait_until(
        [&] {
            const std::string text = log_text_from(0);
            const auto at = text.find("\t" + mark + "\n");
            if (at == std::string::npos) return false;
            // The 2 covers the leading tab and the newline: a 15-character mark whose tab is at
            // offset 40 gives 57, the start of the next entry.
            found = static_cast<std::streamoff>(at + mark.size() + 2);
            return true;
        },
        10000);
    ASSERT_TRUE(written) << "the log thread did not write the mark";
    mark_offset = found;
}

std::vector<std::string> log_since_mark() { return messages_of(log_text_from(mark_offset)); }

// Matches the whole message, with %d standing for an optional minus and at least one digit:
// "Thread %d :" takes "Thread -12 :" but not "Thread  :".
bool message_matches(std::string_view message, std::string_view format) {
    std::size_t at = 0;
    for (std::size_t f = 0; f < format.size(); ++f) {
        if (format.substr(f, 2) == "%d") {
            if (at < message.size() && message[at] == '-') ++at;
            const std::size_t digits = at;
            while (at < message.size() && message[at] >= '0' && message[at] <= '9') ++at;
            if (at == digits) return false;
            // Steps over the 'd'; the loop's own increment steps over the '%'.
            ++f;
        } else if (at >= message.size() || message[at++] != format[f]) {
            return false;
        }
    }
    return at == message.size();
}

int find_message(const std::vector<std::string>& messages, std::string_view format, int from) {
    for (int i = from; i < static_cast<int>(messages.size()); ++i) {
        if (message_matches(messages[static_cast<std::size_t>(i)], format)) return i;
    }
    return -1;
}

bool wait_for_log(std::string_view format, int timeout_ms) {
    return wait_until([&] { return find_message(log_since_mark(), format) >= 0; }, timeout_ms);
}

// A message counts only when all five numbers were read; other messages since the mark are passed
// over.
std::optional<close_report> first_close_report() {
    for (const std::string& m : log_since_mark()) {
        close_report r;
        if (std::sscanf(m.c_str(), "Thread %d : Connection closed (client: %d->%d proxy: %d->%d) .", &r.thread,
                        &r.from_client, &r.to_upstream, &r.from_upstream, &r.to_client) == 5) {
            return r;
        }
    }
    return std::nullopt;
}

// One thread can do both ends, because the backlog completes the connect before accept is called.
// After a failure the near socket is left unset, so callers can test it.
tcp_pair make_tcp_pair() {
    tcp_pair pair;
    owned_socket listener(socket_create_tcp());
    if (!socket_bind_ipv4(listener.get(), ipv4_loopback_be(), 0) || !socket_listen(listener.get(), 1)) return pair;
    const std::uint16_t port = socket_local_port(listener.get());
    pair.far.reset(socket_create_tcp());
    if (!socket_connect_ipv4(pair.far.get(), ipv4_loopback_be(), port)) return pair;
    pair.near.reset(socket_accept(listener.get(), nullptr));
    return pair;
}

received_bytes receive_to_close(socket_t s, int timeout_ms) {
    using clock_type = std::chrono::steady_clock;
    // One deadline covers the whole read, so a peer that trickles bytes cannot extend it.
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    received_bytes got;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        pollfd p{s, POLLIN, 0};
        // When time runs out, the bytes so far are returned with closed still false, which tells a
        // silent peer from one that ended.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return got;
        char chunk[4096];
        const int n = socket_receive(s, chunk, sizeof chunk);
        // A receive error, such as a reset, counts as closed just as an orderly end does.
        if (n <= 0) {
            got.closed = true;
            return got;
        }
        got.bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

bool wait_for_active_threads(std::int32_t count, int timeout_ms) {
    return wait_until([count] { return settings.active_threads.load() == count; }, timeout_ms);
}
