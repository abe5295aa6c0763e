// The built program as an old browser's proxy: requests in absolute form
// for sites on several loopback addresses, each site's page in the
// client's code page, and the refusals that keep it from being an open
// proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/squid_server.h"
#include "tests/support/valtro_process.h"

namespace {

// Drives the built relay over real loopback sockets and checks both ends: the bytes a client gets
// back and the request a site received. Tests that need a site start it first, because its port
// goes into the URL or the configuration, then build a forward_relay_run and wait on ready()
// before sending anything. Site pages go out in windows-1251 and are expected back in KOI8-R, so
// iconv_convert supplies both sides of the comparison. The parameterized tests run once per relay
// mode line, while the last one fixes a single worker. WAIT_MS, in milliseconds, bounds the waits,
// so a silent relay fails a test instead of hanging it.
constexpr int WAIT_MS = 15000;

// inet_addr already gives network byte order, so the result must not go through htonl on its way
// to a server.
std::uint32_t loopback_address(const char* text) { return inet_addr(text); }

std::string site_page_utf8(const std::string& name) { return "Страница сайта " + name; }

// A site that keeps its connection and answers every request with its page.
connection_script site_script(const std::string& name) {
    // The length sent has to be that of the converted bytes. For "A" the text is 16 characters, 13
    // of them Cyrillic: 29 bytes in UTF-8 but 16 in CP1251, so a length taken before conversion
    // would leave the reader waiting for 13 bytes that never come.
    const std::string body = iconv_convert(site_page_utf8(name), "UTF-8", "CP1251");
    return origin_server::replying("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=windows-1251\r\n"
                                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                                   {}, false);
}

std::string koi8(const std::string& utf8) { return iconv_convert(utf8, "UTF-8", "KOI8-R"); }

// The port and directory are set by their initializers before the constructor body runs. The relay
// is held by pointer because its process can start only once the configuration is on disk.
struct forward_relay_run {
    std::uint16_t port = free_loopback_port();
    std::string dir = make_work_dir();
    std::unique_ptr<valtro_process> relay;

    // mode: the configuration line that picks the relay mode.
    forward_relay_run(const char* mode, const std::string& extra) {
        // mode and extra are appended as they are, so each setting in them must end with its own
        // newline, or it would run into the one after it.
        write_file(dir + "/valtro.conf", "Port = " + std::to_string(port) +
                                             "\nForward = yes\nFromCharset = 1251\nToCharset = 0\nLog = valtro.log\n"
                                             "Unattended = yes\n" + mode + extra);
        relay = std::make_unique<valtro_process>(std::vector<std::string>{"valtro.conf"}, dir);
    }
    // The two waits run one after the other, each with its own limit, so this may take up to twice
    // WAIT_MS. A false result usually means the process gave up early, which is why callers print
    // its error text.
    bool ready() {
        return wait_for_listener(port, WAIT_MS) &&
               wait_until([&] { return log().find("threads started") != std::string::npos; }, WAIT_MS);
    }
    // Fetches the log text at each call, so wait_until can poll it for lines the relay writes
    // later.
    std::string log() const { return relay->file_text("valtro.log"); }
    std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

std::string site_url(const char* address, const origin_server& site, const std::string& path = "/") {
    return std::string("http://") + address + ":" + std::to_string(site.port()) + path;
}

// One response read whole by its Content-Length.
std::string read_response(socket_t s) {
    // This read may run past the blank line and bring part of the body along, which is why the
    // length already held is worked out below.
    std::string head = receive_until(s, "\r\n\r\n", WAIT_MS);
    const std::size_t end = head.find("\r\n\r\n");
    // Whatever came is handed back, so body_of gives an empty string and the caller's comparison
    // fails instead of blocking.
    if (end == std::string::npos) return head;
    const std::size_t field = head.find("Content-Length: ");
    if (field == std::string::npos || field > end) return head;
    // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
    // digits. The search is case-sensitive, so another spelling of the field would return only
    // what has been read so far.
    const std::size_t length = std::stoul(head.substr(field + 16));
    // With 110 bytes read and the blank line at 96, 110 - 96 - 4 = 10 body bytes are here, and a
    // length of 16 leaves 6 to fetch. Bytes past the length are not split off, so callers send the
    // next request only after this returns.
    const std::size_t have = head.size() - end - 4;
    if (have < length) head += receive_at_least(s, length - have, WAIT_MS);
    return head;
}

// A response without a complete head and one with an empty body both give an empty string.
std::string body_of(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// A client that connects from another loopback address than 127.0.0.1.
socket_t connect_from(const char* from, std::uint16_t port) {
    // The caller owns the descriptor that comes back and has to close it; on failure it is closed
    // here.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    // sin_port stays zero from the initializer, so the system picks the source port and only the
    // address is fixed.
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(from);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = inet_addr("127.0.0.1");
    relay.sin_port = htons(port);
    // bind must come before connect: it sets the source address the relay will see, which connect
    // would otherwise choose by itself.
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) {
        close(s);
        return NO_SOCKET;
    }
    return s;
}

// What one request on a fresh connection brings back.
std::string ask(std::uint16_t port, const std::string& request) {
    // Reading goes on until the relay closes, so this suits requests whose answer ends the
    // connection. The text returned without a connection matches none of the expected status
    // lines, so the check fails with a readable message.
    owned_socket s(connect_loopback(port));
    if (!s.valid() || !send_text(s.get(), request)) return "<no connection>";
    return receive_until_close(s.get(), WAIT_MS);
}

// The parameter is a whole configuration line, handed to forward_relay_run as its mode.
class forward_mode : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(relay_modes, forward_mode,
                         ::testing::Values("OneThread = no\n", "OneThread = yes\n", "Workers = 1\n"));

TEST_P(forward_mode, curl_reads_a_site_named_in_the_request_in_the_client_code_page) {
    if (!command_exists("curl")) {
        // FAIL and GTEST_SKIP both return from the test, so a missing tool is an error where tools
        // are required and a skip elsewhere.
        if (tools_required()) FAIL() << "curl is required under CI";
        GTEST_SKIP() << "curl is not installed";
    }
    origin_server site(site_script("A"), loopback_address("127.0.0.5"));
    forward_relay_run run(GetParam(), "ForwardAllow = 127.0.0.0/8\n");
    ASSERT_TRUE(run.ready()) << run.relay->error_text();
    // The URL is quoted because its question mark is a wildcard to the shell.
    const command_result r = run_shell("curl -s --max-time 10 -x " + run.proxy_url() + " " +
                                           shell_quoted(site_url("127.0.0.5", site, "/page?x=1")),
                                       "/");
    EXPECT_EQ(r.output, koi8(site_page_utf8("A")));
    ASSERT_TRUE(site.wait_received(0, 1));
    const std::string asked = site.received(0);
    // rfind with position 0 can match only at the start, so this is a prefix test, used the same
    // way throughout. The client named the site in absolute form, and the site must see just the
    // path and query.
    EXPECT_EQ(asked.rfind("GET /page?x=1 HTTP/1.1\r\n", 0), 0u) << asked;
    // The port belongs in Host because it is not the default one for http.
    EXPECT_NE(asked.find("Host: 127.0.0.5:" + std::to_string(site.port()) + "\r\n"), std::string::npos) << asked;
    // curl adds this header when it talks to a proxy; it concerns only that hop and must not
    // travel on to the site.
    EXPECT_EQ(asked.find("Proxy-Connection"), std::string::npos) << asked;
}

TEST_P(forward_mode, a_kept_alive_client_moving_between_three_sites_gets_each_page) {
    origin_server a(site_script("A"), loopback_address("127.0.0.5"));
    origin_server b(site_script("B"), loopback_address("127.0.0.6"));
    origin_server c(site_script("C"), loopback_address("127.0.0.7"));
    forward_relay_run run(GetParam(), "ForwardAllow = 127.0.0.0/8\n");
    ASSERT_TRUE(run.ready()) << run.relay->error_text();
    owned_socket client(connect_loopback(run.port));
    ASSERT_TRUE(client.valid());
    // The order matters for the counts at the end: A twice in a row tests reuse, and A once more
    // after B and C tests the return to a site already left.
    const struct {
        const char* address;
        const origin_server* site;
        const char* name;
    } visits[] = {{"127.0.0.5", &a, "A"}, {"127.0.0.5", &a, "A"}, {"127.0.0.6", &b, "B"},
                  {"127.0.0.7", &c, "C"}, {"127.0.0.5", &a, "A"}};
    for (const auto& v : visits) {
        const std::string url = site_url(v.address, *v.site, "/");
        // The Host value deliberately names no real site, so the page can be right only if the
        // relay takes its target from the URL.
        ASSERT_TRUE(send_text(client.get(), "GET " + url + " HTTP/1.1\r\nHost: x\r\nUser-Agent: old\r\n\r\n"));
        EXPECT_EQ(body_of(read_response(client.get())), koi8(site_page_utf8(v.name))) << url;
    }
    // Two requests in a row for A went over one connection to it; coming
    // back after the others took a new one.
    EXPECT_EQ(a.connections(), 2u);
    EXPECT_EQ(b.connections(), 1u);
    EXPECT_EQ(c.connections(), 1u);
}

// Requests for two sites sent in one go, one with a large body, each with
// a large answer: every request reaches its site whole and every answer
// comes back whole, in order.
TEST_P(forward_mode, pipelined_requests_for_two_sites_with_large_bodies_arrive_whole) {
    // Sent as application/octet-stream, so no code page conversion is expected and the bytes can
    // be compared as they are.
    const std::string download(300000, 'd');
    const connection_script binary = origin_server::replying(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
            std::to_string(download.size()) + "\r\n\r\n" + download,
        {}, false);
    origin_server a(binary, loopback_address("127.0.0.5"));
    origin_server b(binary, loopback_address("127.0.0.6"));
    forward_relay_run run(GetParam(), "ForwardAllow = 127.0.0.0/8\nForwardTls = never\n");
    ASSERT_TRUE(run.ready()) << run.relay->error_text();
    const std::string upload(200000, 'u');
    const std::string post = "POST " + site_url("127.0.0.6", b, "/up") + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             std::to_string(upload.size()) + "\r\n\r\n" + upload;
    // The closing blank line is left out here and added at each use below. Without it the next
    // request would be read as more headers of this one.
    const std::string get_a = "GET " + site_url("127.0.0.5", a, "/") + " HTTP/1.1\r\nHost: x\r\n";
    owned_socket client(connect_loopback(run.port));
    ASSERT_TRUE(client.valid());
    // Sent from a thread of its own: the answers come while the upload goes.
    bool sent = false;
    // The lambda works by reference on strings and a socket that outlive the join. sent is a plain
    // bool because it is read only after that join.
    std::thread sender([&] { sent = send_text(client.get(), get_a + "\r\n" + post + get_a + "\r\n"); });
    // The answers one after the other, each read up to its length; a
    // failed check leaves the reading, never the sender's join.
    std::string answers;
    std::size_t at = 0;
    // An ASSERT returns from the function it stands in, here the lambda. Returning from the test
    // itself would destroy a joinable std::thread, which ends the whole program.
    [&] {
        for (int i = 0; i < 3; ++i) {
            // Searching starts at the current answer. Its head may have come in with the previous
            // body, in which case nothing is read here, or it may arrive in pieces, which takes
            // several rounds.
            while (answers.find("\r\n\r\n", at) == std::string::npos) {
                const std::string more = receive_at_least(client.get(), 1, WAIT_MS);
                ASSERT_FALSE(more.empty()) << "answer " << i << " of 3 missing";
                answers += more;
            }
            const std::size_t end = answers.find("\r\n\r\n", at);
            const std::string head = answers.substr(at, end + 4 - at);
            EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
            ASSERT_NE(head.find("Content-Length: 300000\r\n"), std::string::npos) << head;
            // Moves to where the next answer must begin. With a head whose blank line is at 90,
            // the first body starts at 94 and the second answer at 300094.
            at = end + 4 + download.size();
            // More than asked for may arrive; the surplus is the start of the next answer and
            // stays in the buffer for the next round.
            if (answers.size() < at) answers += receive_at_least(client.get(), at - answers.size(), WAIT_MS);
            const std::string body = answers.substr(end + 4, download.size());
            // Compared as a bool, so a mismatch reports a size instead of printing 300000
            // characters twice.
            EXPECT_TRUE(body == download) << "answer " << i << " body of " << body.size() << " bytes differs";
        }
    }();
    // Equality means no stray bytes followed the third answer.
    EXPECT_EQ(at, answers.size());
    // Shut down before the join: if the reading stopped early, the sender may still be blocked in
    // its send, and this makes it return.
    socket_shutdown_both(client.get());
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_TRUE(b.wait_received(0, upload.size()));
    const std::string asked = b.received(0);
    EXPECT_EQ(asked.rfind("POST /up HTTP/1.1\r\n", 0), 0u) << asked.substr(0, 200);
    EXPECT_TRUE(body_of(asked) == upload) << "the upload of " << body_of(asked).size() << " bytes differs";
    // The order was A, B, A, so the request to B came between the two for A and the second of
    // those needed a new connection.
    EXPECT_EQ(a.connections(), 2u);
}

TEST_P(forward_mode, a_site_on_the_relays_own_network_is_refused_unless_allowed) {
    origin_server site(site_script("A"), loopback_address("127.0.0.5"));
    // With no ForwardAllow line, the loopback site counts as an inner network.
    forward_relay_run run(GetParam(), "");
    ASSERT_TRUE(run.ready()) << run.relay->error_text();
    const std::string answer = ask(run.port, "GET " + site_url("127.0.0.5", site) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 403 ", 0), 0u) << answer;
    // The log is polled because its line may be written after the client already has its answer.
    EXPECT_TRUE(wait_until([&] { return run.log().find("is on an inner network, refused") != std::string::npos; },
                           WAIT_MS))
        << run.log();
    // Shows that the refusal came before any connection to the site, not after a try.
    EXPECT_EQ(site.connections(), 0u);
}

TEST_P(forward_mode, a_request_for_the_relay_itself_is_refused_even_where_loopback_is_allowed) {
    forward_relay_run run(GetParam(), "ForwardAllow = 127.0.0.0/8\n");
    ASSERT_TRUE(run.ready()) << run.relay->error_text();
    // The whole loopback range is allowed here, so the 403 has to come from recognizing the
    // relay's own address and port.
    const std::string answer =
        ask(run.port, "GET http://127.0.0.1:" + std::to_string(run.port) + "/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 403 ", 0), 0u) << answer;
    // Only the one client came: the relay never connected to itself.
    ASSERT_TRUE(wait_until([&] { return run.log().find("refused") != std::string::npos; }, WAIT_MS)) << run.log();
    const std::string log = run.log();
    std::size_t clients = 0;
    // Each search starts one past the last hit. A log without the line skips the loop and leaves
    // the count at zero.
    for (std::size_t at = log.find("New request from address"); at != std::string::npos;
         at = log.find("New request from address", at + 1)) {
        ++clients;
    }
    EXPECT_EQ(clients, 1u) << log;
}

TEST_P(forward_mode, a_client_outside_allow_from_is_refused) {
    origin_server site(site_script("A"), loopback_address("127.0.0.5"));
    forward_relay_run run(GetParam(), "ForwardAllow = 127.0.0.5\nAllowFrom = 127.0.0.1\n");
    ASSERT_TRUE(run.ready()) << run.relay->error_text();
    // The request and the site are the same as for the allowed client further down, so the source
    // address alone decides the outcome.
    owned_socket stranger(connect_from("127.0.0.2", run.port));
    ASSERT_TRUE(stranger.valid());
    ASSERT_TRUE(send_text(stranger.get(), "GET " + site_url("127.0.0.5", site) + " HTTP/1.0\r\n\r\n"));
    const std::string answer = receive_until_close(stranger.get(), WAIT_MS);
    EXPECT_EQ(answer.rfind("HTTP/1.0 403 ", 0), 0u) << answer;
    EXPECT_TRUE(wait_until([&] { return run.log().find("client 127.0.0.2") != std::string::npos; }, WAIT_MS))
        << run.log();
    // Must be checked before the allowed client below connects, since that one does reach the
    // site.
    EXPECT_EQ(site.connections(), 0u);
    // The allowed client reaches the same site.
    owned_socket client(connect_loopback(run.port));
    ASSERT_TRUE(send_text(client.get(), "GET " + site_url("127.0.0.5", site) + " HTTP/1.0\r\n\r\n"));
    const std::string allowed = read_response(client.get());
    EXPECT_EQ(body_of(allowed), koi8(site_page_utf8("A"))) << allowed;
}

TEST_P(forward_mode, the_relay_answers_connect_auto_config_and_unknown_sites_itself) {
    forward_relay_run run(GetParam(), "");
    ASSERT_TRUE(run.ready()) << run.relay->error_text();
    // No ForwardConnect line is given, so even port 443 is refused.
    const std::string tunnel = ask(run.port, "CONNECT 127.0.0.5:443 HTTP/1.1\r\nHost: 127.0.0.5:443\r\n\r\n");
    EXPECT_EQ(tunnel.rfind("HTTP/1.0 405 ", 0), 0u) << tunnel;
    EXPECT_TRUE(wait_until([&] { return run.log().find("CONNECT to port 443 refused") != std::string::npos; },
                           WAIT_MS));

    // A path without a site name is addressed to the relay itself. With no Host header to go by,
    // the script names the proxy as localhost.
    const std::string pac = ask(run.port, "GET /proxy.pac HTTP/1.0\r\n\r\n");
    EXPECT_EQ(pac.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << pac;
    EXPECT_NE(pac.find("application/x-ns-proxy-autoconfig"), std::string::npos) << pac;
    EXPECT_NE(pac.find("function FindProxyForURL(url, host)"), std::string::npos) << pac;
    EXPECT_NE(pac.find("\"PROXY localhost:" + std::to_string(run.port) + "\""), std::string::npos) << pac;
    // A browser that reached the relay by another name is given that one.
    const std::string named = ask(run.port, "GET /proxy.pac HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(run.port) +
                                                "\r\n\r\n");
    EXPECT_NE(named.find("\"PROXY 127.0.0.1:" + std::to_string(run.port) + "\""), std::string::npos) << named;
    const std::string siteless = ask(run.port, "GET /index.html HTTP/1.0\r\n\r\n");
    // Any other path without a site gives nothing to forward to, hence 400 and not a page.
    EXPECT_EQ(siteless.rfind("HTTP/1.0 400 ", 0), 0u) << siteless;

    // A label longer than DNS allows: the resolver gives up without asking
    // any server.
    const std::string name = std::string(70, 'n') + ".example";
    const std::string unknown = ask(run.port, "GET http://" + name + "/ HTTP/1.0\r\n\r\n");
    EXPECT_EQ(unknown.rfind("HTTP/1.0 502 ", 0), 0u) << unknown;
    EXPECT_NE(unknown.find(name), std::string::npos) << unknown;
    EXPECT_TRUE(wait_until([&] { return run.log().find("cannot resolve " + name) != std::string::npos; }, WAIT_MS));
}

TEST_P(forward_mode, connect_to_a_listed_port_opens_a_tunnel_and_other_ports_stay_refused) {
    origin_server site(
        [](origin_connection& c) {
            // The script returns after one exchange, and the client below reads until the tunnel
            // closes.
            if (c.read_bytes(4) == "ping") c.send_chunks("pong");
        },
        loopback_address("127.0.0.5"));
    // The port is known only once the site runs, so the list of permitted ports is built from it.
    const std::string listed = std::to_string(site.port());
    forward_relay_run run(GetParam(), "ForwardAllow = 127.0.0.5\nForwardConnect = " + listed + "\n");
    ASSERT_TRUE(run.ready()) << run.relay->error_text();
    owned_socket client(connect_loopback(run.port));
    // "ping" goes out in the same send as the request, so bytes right behind the blank line must
    // be passed into the tunnel and not dropped or read as another request.
    ASSERT_TRUE(send_text(client.get(), "CONNECT 127.0.0.5:" + listed + " HTTP/1.1\r\nHost: x\r\n\r\nping"));
    // Full equality also fixes the order: the relay's own reply first, then the site's bytes with
    // nothing in between.
    EXPECT_EQ(receive_until_close(client.get(), WAIT_MS), "HTTP/1.1 200 Connection established\r\n\r\npong");
    const std::string other = ask(run.port, "CONNECT 127.0.0.5:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(other.rfind("HTTP/1.0 405 ", 0), 0u) << other;
}

// With Proxy given as well, plain requests go to that proxy in absolute
// form, whatever site they name, over one connection while the client's
// stays; the pages still come in the client's page.
TEST_P(forward_mode, with_proxy_given_plain_requests_go_through_that_upstream_proxy) {
    squid_server squid;
    // The full path is tried too, because /usr/sbin is often not on an ordinary user's search
    // path.
    if (!command_exists("squid") && !command_exists("/usr/sbin/squid")) {
        if (tools_required()) FAIL() << "squid is required under CI";
        GTEST_SKIP() << "squid is not installed";
    }
    ASSERT_TRUE(squid.ready()) << squid.log();
    origin_server a(site_script("A"), loopback_address("127.0.0.5"));
    origin_server b(site_script("B"), loopback_address("127.0.0.6"));
    forward_relay_run run(GetParam(), "ForwardAllow = 127.0.0.0/8\nForwardTls = never\nProxy = 127.0.0.1\nProxyPort = " +
                                          std::to_string(squid.port()) + "\n");
    ASSERT_TRUE(run.ready()) << run.relay->error_text();
    owned_socket client(connect_loopback(run.port));
    ASSERT_TRUE(client.valid());
    const struct {
        const char* address;
        const origin_server* site;
        const char* name;
    } visits[] = {{"127.0.0.5", &a, "A"}, {"127.0.0.6", &b, "B"}, {"127.0.0.5", &a, "A"}};
    for (const auto& v : visits) {
        const std::string url = site_url(v.address, *v.site, "/page");
        ASSERT_TRUE(send_text(client.get(), "GET " + url + " HTTP/1.1\r\nHost: x\r\nUser-Agent: old\r\n\r\n"));
        const std::string response = read_response(client.get());
        EXPECT_EQ(body_of(response), koi8(site_page_utf8(v.name))) << url << "\n" << response;
        // The page alone would look the same if the relay had gone straight to the site; this mark
        // shows that squid handled it.
        EXPECT_NE(response.find("squid"), std::string::npos) << response;
    }
    // Only a lower bound, since squid decides for itself whether to reuse a connection to A for
    // the third visit.
    ASSERT_GE(a.connections(), 1u);
    const std::string asked = a.received(0);
    EXPECT_EQ(asked.rfind("GET /page HTTP/1.1\r\n", 0), 0u) << asked;
    EXPECT_NE(asked.find("squid"), std::string::npos) << asked;
    EXPECT_NE(asked.find("\r\nHost: 127.0.0.5:" + std::to_string(a.port()) + "\r\n"), std::string::npos) << asked;
}

// One event worker serves many forwarding clients at once: a site that
// holds its answer keeps none of the others waiting, and every client may
// move to the other site over its kept connection.
TEST(forward_workers, one_worker_serves_many_clients_of_two_sites_while_a_third_holds_its_answer) {
    constexpr int CLIENTS = 40;
    // These three are declared before the server whose script refers to them, so they are
    // destroyed after it.
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    origin_server a(site_script("A"), loopback_address("127.0.0.5"));
    origin_server b(site_script("B"), loopback_address("127.0.0.6"));
    origin_server held(
        [&](origin_connection& c) {
            if (c.read_request().empty()) return;
            std::unique_lock<std::mutex> hold(lock);
            // The predicate covers both an early release and a spurious wakeup. The time limit
            // lets the script finish even when a failed check leaves the test before the release.
            changed.wait_for(hold, std::chrono::milliseconds(WAIT_MS), [&] { return release; });
            hold.unlock();
            const std::string body = iconv_convert(site_page_utf8("C"), "UTF-8", "CP1251");
            c.send_chunks("HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=windows-1251\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
        },
        loopback_address("127.0.0.7"));
    forward_relay_run run("Workers = 1\n", "ForwardAllow = 127.0.0.0/8\nForwardTls = never\n");
    ASSERT_TRUE(run.ready()) << run.relay->error_text();
    EXPECT_NE(run.log().find("Relay mode event loop, 1 workers"), std::string::npos) << run.log();
    EXPECT_EQ(run.log().find("Workers not used"), std::string::npos) << run.log();

    owned_socket waiting(connect_loopback(run.port));
    ASSERT_TRUE(send_text(waiting.get(), "GET " + site_url("127.0.0.7", held) + " HTTP/1.0\r\n\r\n"));
    // Only once the request has reached its site is the answer really held; starting the other
    // clients earlier could miss the case under test.
    ASSERT_TRUE(held.wait_received(0, 1));
    const origin_server* sites[] = {&a, &b};
    const char* addresses[] = {"127.0.0.5", "127.0.0.6"};
    const char* names[] = {"A", "B"};
    std::vector<owned_socket> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back(connect_loopback(run.port));
        ASSERT_TRUE(clients.back().valid());
    }
    for (int round = 0; round < 2; ++round) {
        // All 40 requests are sent before the first answer is read, so the single worker has them
        // open together.
        for (int i = 0; i < CLIENTS; ++i) {
            // Client 3 asks (3 + 0) % 2 = 1, site B, in the first round and (3 + 1) % 2 = 0, site
            // A, in the second, over the same connection.
            const int site = (i + round) % 2;
            ASSERT_TRUE(send_text(clients[i].get(), "GET " + site_url(addresses[site], *sites[site], "/") +
                                                        " HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
        for (int i = 0; i < CLIENTS; ++i) {
            const int site = (i + round) % 2;
            EXPECT_EQ(body_of(read_response(clients[i].get())), koi8(site_page_utf8(names[site])))
                << "client " << i << " round " << round;
        }
    }
    {
        // The flag is set under the lock the script waits with, so the change cannot slip in
        // between its test and its sleep.
        const std::lock_guard<std::mutex> hold(lock);
        release = true;
        changed.notify_all();
    }
    EXPECT_EQ(body_of(receive_until_close(waiting.get(), WAIT_MS)), koi8(site_page_utf8("C")));
    // Each client took one connection to each site.
    EXPECT_EQ(a.connections(), static_cast<std::size_t>(CLIENTS));
    EXPECT_EQ(b.connections(), static_cast<std::size_t>(CLIENTS));
}

}  // namespace
