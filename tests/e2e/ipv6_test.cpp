// IPv6 on the loopback: curl reaching the real program on [::1] in both
// relay modes, an IPv6-only listener, and an upstream host on [::1].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/valtro_process.h"

namespace {

// Runs the built relay between curl and an origin server and checks that text survives the trip
// when IPv6 is used on the client side, the upstream side or for the only listener. Each test
// writes a file with relay_config, starts the relay in that directory, waits for it to come up,
// compares curl_body with the text in CP866 and stops the relay with SIGTERM. The upstream is an
// origin_server, or an ipv6_origin with its own thread when it must live on ::1. Tests are skipped
// where the loopback has no IPv6, and they run once for each relay mode listed at the end.
constexpr int WAIT_MS = 15000;
const std::string BODY_UTF8 = "Привет из IPv6";

std::string text_response() {
    // Converted before its length is taken: the 14 characters, 8 of them Cyrillic, are 14 bytes in
    // CP1251 against 22 in UTF-8.
    const std::string body = iconv_convert(BODY_UTF8, "UTF-8", "CP1251");
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=windows-1251\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A listening socket on the family's loopback address and a port the
// system chose; -1 without that family.
int listen_on_loopback(int family, std::uint16_t* port) {
    const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    sockaddr_storage a{};
    // bind needs the exact size for the family, not that of sockaddr_storage. getsockname later
    // uses the same variable for input and output.
    socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&a)->sin6_family = AF_INET6;
        // in6addr_loopback is already in network order, unlike INADDR_LOOPBACK below, which needs
        // htonl. Both branches leave the port zero, which asks the system for a free one.
        reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr = in6addr_loopback;
    } else {
        reinterpret_cast<sockaddr_in*>(&a)->sin_family = AF_INET;
        reinterpret_cast<sockaddr_in*>(&a)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    // The chosen port can be read only after bind. On failure the socket is closed and *port is
    // left untouched.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(s, 16) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        close(s);
        return -1;
    }
    *port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return s;
}

int listen_on_ipv6_loopback(std::uint16_t* port) { return listen_on_loopback(AF_INET6, port); }
int listen_on_ipv4_loopback(std::uint16_t* port) { return listen_on_loopback(AF_INET, port); }

// True when a connection to 127.0.0.1:port is queued on the holder's listener, not taken by anyone else.
bool ipv4_side_is_the_holders(int holder, std::uint16_t port) {
    // The kernel completes this connection from the listen queue, so it succeeds before anyone
    // calls accept and does not yet tell whose listener it reached.
    owned_socket client(connect_loopback(port));
    if (!client.valid()) return false;
    // Readable means the connection is queued on the holder. Had another listener taken it, this
    // would time out and give false.
    pollfd p{holder, POLLIN, 0};
    if (poll(&p, 1, WAIT_MS) != 1) return false;
    return owned_socket(accept4(holder, nullptr, nullptr, SOCK_CLOEXEC)).valid();
}

// Tries a real bind and listen on ::1, since a system may know the address family and still have
// no such address.
bool has_ipv6_loopback() {
    std::uint16_t port = 0;
    const int s = listen_on_ipv6_loopback(&port);
    if (s < 0) return false;
    close(s);
    return true;
}

// An origin server on [::1] answering every connection with one response,
// keeping the last request it read.
class ipv6_origin {
public:
    // The thread starts in the body, when all members are ready, and only with a working listener.
    // Without one port() stays 0, which the test checks.
    explicit ipv6_origin(std::string reply) : reply_(std::move(reply)) {
        listener_ = listen_on_ipv6_loopback(&port_);
        if (listener_ >= 0) worker_ = std::thread([this] { serve(); });
    }
    // The descriptor is closed only after the join; closed earlier, its number could be reused
    // while the thread still polls it.
    ~ipv6_origin() {
        stopping_ = true;
        if (worker_.joinable()) worker_.join();
        if (listener_ >= 0) close(listener_);
    }
    std::uint16_t port() const { return port_; }
    int served() const { return served_; }
    std::string last_request() {
        std::lock_guard<std::mutex> hold(lock_);
        return last_request_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            // The short timeout makes an idle loop look at stopping_ about every 50 ms, which
            // bounds how long the destructor waits.
            if (poll(&p, 1, 50) <= 0) continue;
            owned_socket client(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid()) continue;
            // Clients are served one at a time, so one that sends nothing holds up the next for as
            // long as WAIT_MS.
            const std::string request = receive_until(client.get(), "\r\n\r\n", WAIT_MS);
            {
                // Held just for the assignment, so last_request() never waits for a slow send.
                std::lock_guard<std::mutex> hold(lock_);
                last_request_ = request;
            }
            send_text(client.get(), reply_);
            ++served_;
        }
    }
    std::string reply_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> served_{0};
    std::mutex lock_;
    std::string last_request_;
    std::thread worker_;
};

std::string curl_body(const std::string& url) {
    // -g keeps curl from reading the brackets in [::1] as a pattern, and the quoting keeps them
    // from the shell.
    const command_result r = run_shell("curl -s -g --max-time 10 " + shell_quoted(url), "/");
    // A failure turns into text that cannot equal the page, such as "<curl status 7>" when the
    // connection is refused, so the comparison shows the cause.
    return r.status == 0 ? r.output : "<curl status " + std::to_string(r.status) + ">";
}

// A relay mode: its test name and its configuration line.
struct relay_mode {
    const char* name;
    const char* line;
};

// GoogleTest finds this by argument type and prints the configuration line for a parameter instead
// of its raw bytes.
void PrintTo(const relay_mode& mode, std::ostream* out) { *out << mode.line; }

std::string relay_config(std::uint16_t port, const std::string& proxy, std::uint16_t proxy_port,
                         const relay_mode& mode, const std::string& extra = "") {
    // The Port line has to stay first, because one test replaces it at offset 0. proxy is written
    // as given, so an IPv6 address must come with its brackets.
    return "Port = " + std::to_string(port) + "\nProxy = " + proxy + "\nProxyPort = " + std::to_string(proxy_port) +
           "\nFromCharset = 1251\nToCharset = 866\nLog = valtro.log\nUnattended = yes\n" + mode.line + "\n" + extra;
}

// A macro and not a function, because GTEST_SKIP and FAIL return from the function they stand in,
// which has to be the test. The do-while makes it a single statement.
#define REQUIRE_IPV6_AND_CURL()                                                 \
    do {                                                                        \
        if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 on the loopback";    \
        if (!command_exists("curl")) {                                          \
            if (tools_required()) FAIL() << "curl is required under CI";        \
            GTEST_SKIP() << "curl is not installed";                            \
        }                                                                       \
    } while (0)

class ipv6_relay : public ::testing::TestWithParam<relay_mode> {};

TEST_P(ipv6_relay, by_default_clients_reach_it_on_both_families) {
    REQUIRE_IPV6_AND_CURL();
    origin_server origin(origin_server::replying(text_response()));
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    write_file(dir + "/valtro.conf", relay_config(port, "127.0.0.1", origin.port(), GetParam()));
    valtro_process relay({"valtro.conf"}, dir);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    ASSERT_TRUE(wait_until([&] { return relay.file_text("valtro.log").find("threads started") != std::string::npos; },
                           WAIT_MS));

    const std::string expected = iconv_convert(BODY_UTF8, "UTF-8", "CP866");
    EXPECT_EQ(curl_body("http://[::1]:" + std::to_string(port) + "/"), expected);
    EXPECT_EQ(curl_body("http://127.0.0.1:" + std::to_string(port) + "/"), expected);
    const std::string log = relay.file_text("valtro.log");
    EXPECT_NE(log.find("\tStartup : Listening on 0.0.0.0:" + std::to_string(port) + ", upstream 127.0.0.1:"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\tServer thread : New request from address ::1 .\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tServer thread : New request from address 127.0.0.1 .\n"), std::string::npos) << log;

    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
}

// The address by HostIp, or written before the port in the Port line.
TEST_P(ipv6_relay, an_ipv6_host_ip_is_the_only_listener) {
    REQUIRE_IPV6_AND_CURL();
    origin_server origin(origin_server::replying(text_response()));
    for (const bool in_port_line : {false, true}) {
        SCOPED_TRACE(in_port_line ? "Port = [::1]:N" : "HostIp = [::1]");
        // The port's IPv4 loopback side stays ours, so no other test's listener can answer there, and a
        // relay that wrongly listened on IPv4 as well could not bind it.
        std::uint16_t port = 0;
        // The holder gets its port from the system first, and the relay is then told to use that
        // same number on ::1, where the IPv4 socket does not stand in its way.
        owned_socket ipv4_holder(listen_on_ipv4_loopback(&port));
        ASSERT_TRUE(ipv4_holder.valid());
        const std::string dir = make_work_dir();
        const std::string number = std::to_string(port);
        std::string config =
            relay_config(port, "127.0.0.1", origin.port(), GetParam(), "MultiHomed = yes\nHostIp = [::1]\n");
        if (in_port_line) {
            config = relay_config(port, "127.0.0.1", origin.port(), GetParam());
            // Swaps only the leading setting: "Port = 40000" becomes "Port = [::1]:40000" and the
            // rest of the text stays.
            config.replace(0, ("Port = " + number).size(), "Port = [::1]:" + number);
        }
        write_file(dir + "/valtro.conf", config);
        valtro_process relay({"valtro.conf"}, dir);
        const auto started = [&] { return relay.file_text("valtro.log").find("threads started") != std::string::npos; };
        // Readiness is taken from the log, since a connection to the IPv4 side would be accepted
        // by the holder and say nothing about the relay.
        ASSERT_TRUE(wait_until(started, WAIT_MS)) << relay.error_text();

        EXPECT_EQ(curl_body("http://[::1]:" + number + "/"), iconv_convert(BODY_UTF8, "UTF-8", "CP866"));
        // Runs while the relay is still up, because after its exit the holder would be the only
        // listener in any case.
        EXPECT_TRUE(ipv4_side_is_the_holders(ipv4_holder.get(), port)) << "IPv4 was served too";
        EXPECT_NE(relay.file_text("valtro.log").find("\tStartup : Listening on [::1]:" + number + ", "),
                  std::string::npos)
            << relay.file_text("valtro.log");

        relay.send_signal(SIGTERM);
        EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
    }
}

TEST_P(ipv6_relay, the_upstream_host_may_be_an_ipv6_address) {
    REQUIRE_IPV6_AND_CURL();
    ipv6_origin origin(text_response());
    // Port 0 means the origin could not listen, and the relay would be configured with a useless
    // upstream.
    ASSERT_NE(origin.port(), 0);
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    write_file(dir + "/valtro.conf", relay_config(port, "[::1]", origin.port(), GetParam()));
    valtro_process relay({"valtro.conf"}, dir);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();

    // A Host that names the relay (HostName) is replaced by the upstream
    // host's, in brackets as a request to it must have it.
    EXPECT_EQ(curl_body("http://localhost:" + std::to_string(port) + "/page"),
              iconv_convert(BODY_UTF8, "UTF-8", "CP866"));
    // One curl call must cause exactly one upstream request, so last_request() is the one it made.
    EXPECT_EQ(origin.served(), 1);
    EXPECT_NE(origin.last_request().find("\r\nHost: [::1]:" + std::to_string(origin.port()) + "\r\n"),
              std::string::npos)
        << origin.last_request();
    EXPECT_NE(relay.file_text("valtro.log").find(", upstream [::1]:" + std::to_string(origin.port()) + " .\n"),
              std::string::npos);

    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
}

// The last argument builds the test name from the name field, since the configuration line has
// spaces and an equals sign, which test names may not contain.
INSTANTIATE_TEST_SUITE_P(relay_modes, ipv6_relay,
                         ::testing::Values(relay_mode{"two_threads", "OneThread = no"},
                                           relay_mode{"one_thread", "OneThread = yes"},
                                           relay_mode{"workers", "Workers = 2"}),
                         [](const ::testing::TestParamInfo<relay_mode>& info) { return std::string(info.param.name); });

}  // namespace
