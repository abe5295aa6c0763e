// The event-loop mode under many connections at once: the built program
// between test clients and an epoll origin, all on loopback.
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/load/busy_origin.h"
#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/status_page.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int WAIT_MS = 20000;

// Raises this process's descriptor limit (the relay it starts inherits it);
// false when the hard limit is lower.
bool raise_descriptors(rlim_t wanted) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
    if (r.rlim_cur >= wanted) return true;
    if (r.rlim_max < wanted) return false;
    r.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// A client socket from the given loopback address (127.0.0.0/8, host
// order), connected to the relay; -1 on failure.
int connect_from(std::uint32_t address, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(address);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    timeval limit{WAIT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly `count` bytes, or what came before a close or the receive
// time-out.
std::string read_exactly(int fd, std::size_t count) {
    std::string got;
    char chunk[4096];
    while (got.size() < count) {
        const ssize_t n = recv(fd, chunk, std::min(sizeof chunk, count - got.size()), 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

// The peer closed the socket (or reset it) within the wait.
bool closed_by_peer(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

constexpr const char* PAGE = "Съешь же ещё этих мягких французских булок";
const std::string PAGE_1251 = iconv_convert(PAGE, "UTF-8", "CP1251");
const std::string PAGE_KOI8 = iconv_convert(PAGE, "UTF-8", "KOI8-R");

std::string response_with(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

const std::string REQUEST = "GET /page HTTP/1.1\r\nHost: example.test\r\n\r\n";

// The relay in event-loop mode in front of the origin; `extra` adds lines.
std::unique_ptr<valtro_process> start_relay(std::uint16_t port, std::uint16_t upstream, const std::string& extra) {
    const std::string dir = make_work_dir();
    write_file(dir + "/valtro.cfg", "Port = " + std::to_string(port) + "\nProxy = 127.0.0.1\nProxyPort = " +
                                        std::to_string(upstream) + "\nFromCharset = 1251\nToCharset = 0\n"
                                        "AllTranslate = yes\nLog = valtro.log\nWorkers = 4\n" + extra);
    return std::make_unique<valtro_process>(std::vector<std::string>{"valtro.cfg"}, dir);
}

class closing_sockets {
public:
    ~closing_sockets() {
        for (const int fd : fds) close(fd);
    }
    std::vector<int> fds;
};

TEST(many_connections, five_thousand_kept_alive_clients_each_get_every_response_exact) {
    constexpr int CLIENTS = 5000;
    constexpr int ROUNDS = 3;
    // Clients, their upstream connections at the origin, and spare.
    if (!raise_descriptors(2 * CLIENTS + 512)) {
        GTEST_SKIP() << "the descriptor limit cannot be raised to " << 2 * CLIENTS + 512 << " (ulimit -Hn)";
    }
    busy_origin origin(response_with(PAGE_1251));
    ASSERT_TRUE(origin.listening());
    const std::uint16_t port = free_loopback_port();
    auto relay = start_relay(port, origin.port(), "MaxConnections = 6000\nMaxPerAddress = 6000\nInputQueue = 1024\n");
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay->error_text();

    closing_sockets clients;
    for (int i = 0; i < CLIENTS; ++i) {
        const int fd = connect_from(INADDR_LOOPBACK, port);
        ASSERT_GE(fd, 0) << "connection " << i;
        clients.fds.push_back(fd);
    }
    const std::string expected = response_with(PAGE_KOI8);
    for (int round = 0; round < ROUNDS; ++round) {
        for (const int fd : clients.fds) ASSERT_TRUE(send_text(fd, REQUEST));
        int exact = 0;
        for (const int fd : clients.fds) exact += read_exactly(fd, expected.size()) == expected ? 1 : 0;
        ASSERT_EQ(exact, CLIENTS) << "round " << round;
    }
    EXPECT_EQ(origin.most_open(), CLIENTS) << "every client had its upstream connection at the same time";
    EXPECT_EQ(origin.answered(), static_cast<long>(CLIENTS) * ROUNDS);
    relay->send_signal(SIGTERM);
    EXPECT_EQ(relay->wait_exit(WAIT_MS), SIGTERM);
}

// Loopback addresses of the attackers: 127.0.<net>.<1..>, `per_address` each.
std::uint32_t attacker_address(int net, int index, int per_address) {
    return (127u << 24) | (static_cast<std::uint32_t>(net) << 8) | static_cast<std::uint32_t>(1 + index / per_address);
}

// Keeps `count` connections open from 127.0.<net>.x until stopped, opening a
// new one for each the relay closed; a slow one sends one more head byte at
// every round, never the end of the head.
class attackers {
public:
    attackers(std::uint16_t port, int net, int count, bool slow)
        : port_(port), net_(net), slow_(slow), fds_(static_cast<std::size_t>(count), -1) {
        for (std::size_t i = 0; i < fds_.size(); ++i) reopen(i);
    }
    ~attackers() {
        for (const int fd : fds_) {
            if (fd >= 0) close(fd);
        }
    }
    int open_count() const {
        int n = 0;
        for (const int fd : fds_) n += fd >= 0 ? 1 : 0;
        return n;
    }
    // One round: closed connections reopen, slow ones send a byte.
    void round() {
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if (fds_[i] >= 0 && closed_by_peer(fds_[i], 0)) {
                close(fds_[i]);
                fds_[i] = -1;
                ++reopened_;
            }
            if (fds_[i] < 0) reopen(i);
            if (slow_ && fds_[i] >= 0) send(fds_[i], "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    int reopened() const { return reopened_; }

private:
    void reopen(std::size_t i) {
        fds_[i] = connect_from(attacker_address(net_, static_cast<int>(i), PER_ADDRESS), port_);
        if (slow_ && fds_[i] >= 0) send_text(fds_[i], "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: ");
    }
    static constexpr int PER_ADDRESS = 200;
    std::uint16_t port_;
    int net_;
    bool slow_;
    std::vector<int> fds_;
    int reopened_ = 0;
};

TEST(many_connections, idle_and_slow_clients_from_other_addresses_leave_room_for_a_good_one) {
    constexpr int IDLE = 2000;
    constexpr int SLOW = 1000;
    constexpr int GOOD_REQUESTS = 20;
    if (!raise_descriptors(2 * (IDLE + SLOW) + 512)) {
        GTEST_SKIP() << "the descriptor limit cannot be raised to " << 2 * (IDLE + SLOW) + 512 << " (ulimit -Hn)";
    }
    busy_origin origin(response_with(PAGE_1251));
    ASSERT_TRUE(origin.listening());
    const std::uint16_t port = free_loopback_port();
    auto relay = start_relay(port, origin.port(), "RequestTimeout = 2\nIdleTimeout = 4\nInputQueue = 1024\n");
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay->error_text();

    attackers idle(port, 1, IDLE, false);
    attackers slow(port, 2, SLOW, true);
    ASSERT_EQ(idle.open_count(), IDLE);
    ASSERT_EQ(slow.open_count(), SLOW);
    const std::string expected = response_with(PAGE_KOI8);
    int served = 0;
    for (int i = 0; i < GOOD_REQUESTS; ++i) {
        idle.round();
        slow.round();
        const int fd = connect_from(INADDR_LOOPBACK, port);
        ASSERT_GE(fd, 0);
        send_text(fd, REQUEST);
        served += read_exactly(fd, expected.size()) == expected ? 1 : 0;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(served, GOOD_REQUESTS);
    // The slow ones never finish a head: the request time-out ends them, and
    // they come back.
    ASSERT_TRUE(wait_until(
        [&] {
            slow.round();
            return slow.reopened() >= SLOW;
        },
        WAIT_MS));
    EXPECT_NE(relay->file_text("valtro.log").find(" : Time-out (request) ."), std::string::npos);
    EXPECT_EQ(origin.answered(), GOOD_REQUESTS) << "only the good client's requests reached the origin";
    relay->send_signal(SIGTERM);
    EXPECT_EQ(relay->wait_exit(WAIT_MS), SIGTERM);
}

TEST(many_connections, one_address_holds_no_more_than_max_per_address) {
    busy_origin origin(response_with(PAGE_1251));
    ASSERT_TRUE(origin.listening());
    const std::uint16_t port = free_loopback_port();
    auto relay = start_relay(port, origin.port(), "MaxPerAddress = 4\n");
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay->error_text();

    // Workers accept in parallel: which of the five is the one too many is
    // theirs to decide, but one of them is.
    closing_sockets held;
    for (int i = 0; i < 5; ++i) held.fds.push_back(connect_from((127u << 24) | (3u << 8) | 1u, port));
    EXPECT_TRUE(wait_until(
        [&] {
            return relay->file_text("valtro.log").find("Server thread : Too many thread . New request rejected .") !=
                   std::string::npos;
        },
        WAIT_MS));
    const std::string expected = response_with(PAGE_KOI8);
    const int other = connect_from((127u << 24) | (3u << 8) | 2u, port);
    held.fds.push_back(other);
    ASSERT_TRUE(send_text(other, REQUEST));
    EXPECT_EQ(read_exactly(other, expected.size()), expected) << "another address is still served";
    int served = 0;
    int refused = 0;
    for (int i = 0; i < 5; ++i) {
        const int fd = held.fds[static_cast<std::size_t>(i)];
        send(fd, REQUEST.data(), REQUEST.size(), MSG_NOSIGNAL);
        std::string got = read_exactly(fd, expected.size());
        // A refusal ends at its close, whatever its length.
        if (got != expected) got += read_exactly(fd, 1 << 16);
        served += got == expected ? 1 : 0;
        // The one too many is told so before its socket closes.
        refused += is_status_answer(got, 503) ? 1 : 0;
    }
    EXPECT_EQ(served, 4);
    EXPECT_EQ(refused, 1);
    relay->send_signal(SIGTERM);
    EXPECT_EQ(relay->wait_exit(WAIT_MS), SIGTERM);
}

}  // namespace
