// Clients of one relay that read different pages: listeners with their own
// page and ClientPage rules, with the built program in every relay mode,
// real loopback clients and a scripted origin.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <memory>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/valtro_process.h"

namespace {

// Starts the relay from a generated configuration with two listeners and checks, byte for byte,
// which page each client reads. client_pages_run owns the origin, the ports and the process; a
// test builds one with its ClientPage rules, requires ready(), then talks to the relay over
// loopback sockets. The origin sends one fixed CP 1251 page, and page_text gives the same letters
// in the page a client should see, so body_text of a response can be compared with it directly.
// Helpers that cannot connect return a marker text, which then fails that comparison.
constexpr int timeout_ms = 10000;

// Every Cyrillic letter of CP 1251 that the five pages share, capitals and
// small ones, with IO.
std::string cp1251_letters() {
    // Bytes C0 to FF are the 64 letters from А to я; A8 and B8 add Ё and ё, which lie outside that
    // run, making 66 bytes. The counter is an int because a char-sized one could not pass FF to
    // end the loop.
    std::string text;
    for (int c = 0xC0; c <= 0xFF; ++c) text += static_cast<char>(c);
    text += '\xA8';
    text += '\xB8';
    return text;
}

// The expected bytes for a client of that charset: 66 in a single-byte page, 132 in UTF-8, where
// each of these letters takes two.
std::string page_text(const char* charset) { return iconv_convert(cp1251_letters(), "CP1251", charset); }

// Content-Length counts CP 1251 bytes: 12 of opening tags, 66 letters and 14 of closing tags make
// 92. The same page in UTF-8 takes 158, so this length cannot simply be passed on to a UTF-8
// client.
std::string origin_reply() {
    const std::string body = "<html><body>" + cp1251_letters() + "</body></html>";
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The text between <body> and </body>, or what came when there is none.
std::string body_text(const std::string& response) {
    // The 6 is the length of "<body>". For "<body>ab</body>" start is 0 and end is 8, so two
    // characters are taken from position 6. The test for end before start keeps the unsigned
    // subtraction from wrapping round.
    const std::size_t start = response.find("<body>");
    const std::size_t end = response.find("</body>");
    if (start == std::string::npos || end == std::string::npos || end < start) return "<no body> " + response;
    return response.substr(start + 6, end - start - 6);
}

enum class relay_mode { two_threads, one_thread, event_loop };

// Two threads is the relay's mode when the configuration names none, so that case adds no line.
const char* mode_line(relay_mode mode) {
    switch (mode) {
        case relay_mode::one_thread:
            return "OneThread = yes\n";
        case relay_mode::event_loop:
            return "Workers = 2\n";
        default:
            return "";
    }
}

// The relay in front of an origin that answers every request with one
// CP 1251 page: Port with KOI-8, a second listener with CP 866, and the
// rules given.
class client_pages_run {
public:
    // The origin starts first because its port goes into the configuration, and the file must be
    // written before the process that reads it starts. A test that needs more than one fixed
    // answer passes its own script.
    client_pages_run(relay_mode mode, const std::string& rules,
                     connection_script script = origin_server::replying(origin_reply(), {}, false))
        : origin_(std::move(script)), port_(free_loopback_port()),
          second_port_(free_loopback_port()) {
        const std::string dir = make_work_dir();
        // The rules are pasted in between two settings, so they must be empty or end in a newline;
        // otherwise the Log line would run on from the last rule.
        write_file(dir + "/valtro.cfg", "Port = " + std::to_string(port_) + "\nProxy = 127.0.0.1\nProxyPort = " +
                                            std::to_string(origin_.port()) +
                                            "\nFromCharset = 1251\nToCharset = koi8-r\nReplaceMime = 3\n"
                                            "Listen = 127.0.0.1:" + std::to_string(second_port_) + " 866\n" +
                                            rules + "Log = valtro.log\n" + mode_line(mode));
        program_ = std::make_unique<valtro_process>(std::vector<std::string>{"valtro.cfg"}, dir);
    }
    // Stops the relay while the origin is still there, whichever assertion ended the test. The
    // exit value is not checked here.
    ~client_pages_run() {
        program_->send_signal(SIGTERM);
        program_->wait_exit(timeout_ms);
    }
    // Both listeners are awaited, since one may open before the other; each wait has its own time
    // limit.
    bool ready() { return wait_for_listener(port_, timeout_ms) && wait_for_listener(second_port_, timeout_ms); }
    std::uint16_t port() const { return port_; }
    std::uint16_t second_port() const { return second_port_; }
    origin_server& origin() { return origin_; }
    // Asks for the file's text afresh on each call, so a test can poll it through wait_until for
    // lines the relay has yet to write.
    std::string log() { return program_->file_text("valtro.log"); }
    valtro_process& program() { return *program_; }

private:
    // Declared ahead of program_ and therefore destroyed after it, so the relay's process object
    // goes before the origin it talks to.
    origin_server origin_;
    std::uint16_t port_;
    std::uint16_t second_port_;
    std::unique_ptr<valtro_process> program_;
};

// The fields must be whole lines, each with its own CRLF, because the CRLF added here is the blank
// line that ends the head. An empty string leaves Host as the only field.
std::string get_request(const std::string& fields) {
    return "GET /page HTTP/1.1\r\nHost: relay\r\n" + fields + "\r\n";
}

// One request on a connection of its own; the response up to its end.
std::string fetch(std::uint16_t port, const std::string& request) {
    // Reports trouble through the returned text rather than an assertion, as it also runs on other
    // threads. Reading stops at "</html>", the end of the origin's page, so a connection the relay
    // keeps open does not hold the test until the time-out.
    owned_socket client(connect_loopback(port));
    if (!client.valid() || !send_text(client.get(), request)) return "<no connection>";
    return receive_until(client.get(), "</html>", timeout_ms);
}

class ClientPages : public ::testing::TestWithParam<relay_mode> {};

// Gives UTF-8 to a client whose User-Agent contains Modern. Neither listener uses that page, so a
// UTF-8 answer shows that the rule was applied.
const std::string agent_rule = "ClientPage = agent Modern 65001\n";

TEST_P(ClientPages, ThreeClientsAtOnceEachReadTheirOwnPage) {
    client_pages_run run(GetParam(), agent_rule);
    ASSERT_TRUE(run.ready());
    struct client {
        std::uint16_t port;
        std::string fields;
        const char* charset;
    };
    // The first and third clients share a port and differ only in User-Agent, so the rule alone
    // separates them; the second differs by its listener.
    const std::vector<client> clients = {{run.port(), "User-Agent: Old/1.0\r\n", "KOI8-R"},
                                         {run.second_port(), "User-Agent: Dos/2.0\r\n", "CP866"},
                                         {run.port(), "User-Agent: Modern/5.0\r\n", "UTF-8"}};
    std::vector<std::future<std::string>> answers;
    for (const client& c : clients) {
        // launch::async makes the requests overlap; under the default policy they might run one by
        // one inside get(). The reference captured stays valid because the vector is not resized
        // and outlives the futures.
        answers.push_back(std::async(std::launch::async, [&c] { return fetch(c.port, get_request(c.fields)); }));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const std::string response = answers[i].get();
        EXPECT_EQ(body_text(response), page_text(clients[i].charset)) << clients[i].charset;
    }
}

// Converted bytes are no use if they are labelled wrongly: the charset name has to follow the page
// chosen, whether the listener or a rule chose it.
TEST_P(ClientPages, TheResponseDeclaresTheClientsPage) {
    client_pages_run run(GetParam(), agent_rule);
    ASSERT_TRUE(run.ready());
    EXPECT_NE(fetch(run.second_port(), get_request("")).find("charset=cp866"), std::string::npos);
    EXPECT_NE(fetch(run.port(), get_request("User-Agent: Modern\r\n")).find("charset=utf-8"), std::string::npos);
}

TEST_P(ClientPages, AKeptAliveClientFollowsItsUserAgentFromRequestToRequest) {
    client_pages_run run(GetParam(), agent_rule);
    ASSERT_TRUE(run.ready());
    owned_socket client(connect_loopback(run.second_port()));
    ASSERT_TRUE(client.valid());
    // The agents alternate so that the page changes in both directions on one connection; a page
    // fixed at the first request would fail at the second.
    for (const char* agent : {"Dos/2.0", "Modern/5.0", "Dos/2.0", "Modern/5.0"}) {
        ASSERT_TRUE(send_text(client.get(), get_request(std::string("User-Agent: ") + agent + "\r\n")));
        const std::string response = receive_until(client.get(), "</html>", timeout_ms);
        EXPECT_EQ(body_text(response), page_text(agent[0] == 'M' ? "UTF-8" : "CP866")) << agent;
    }
}

// Both requests are sent before the first answer: each answer still goes
// out in the page of the request it answers (two-thread and event-loop
// mode).
class PipelinedClientPages : public ClientPages {};

TEST_P(PipelinedClientPages, EachRequestGetsItsOwnPage) {
    // Bodiless requests, read head by head: two may come in one piece.
    const connection_script answer_each_head = [](origin_connection& c) {
        // An empty head means there are no more requests. Answering per head gives two replies
        // even when both requests arrive together.
        while (!c.read_head().empty()) {
            if (!c.send_chunks(origin_reply())) return;
        }
    };
    client_pages_run run(GetParam(), "ClientPage = agent Iso 8859\n", answer_each_head);
    ASSERT_TRUE(run.ready());
    owned_socket client(connect_loopback(run.second_port()));
    ASSERT_TRUE(client.valid());
    // Only the first request matches the rule; the second falls back to the listener's CP 866. If
    // the page were kept per connection, the later request could change the earlier answer.
    ASSERT_TRUE(send_text(client.get(), get_request("User-Agent: Iso/1.0\r\n") + get_request("")));
    std::string both = receive_until(client.get(), "</html>", timeout_ms);
    const std::size_t second = both.find("HTTP/1.1 200", 1);
    // The first read may already hold both answers. Reading again in that case would wait for a
    // "</html>" that does not come, so it is done only while the second answer is incomplete.
    // Searching from position 1 passes over the first status line.
    if (second == std::string::npos || both.find("</html>", second) == std::string::npos) {
        both += receive_until(client.get(), "</html>", timeout_ms);
    }
    // Searched again because the second read may have brought the status line that was missing
    // before.
    const std::size_t second_head = both.find("HTTP/1.1 200", 1);
    ASSERT_NE(second_head, std::string::npos) << both;
    EXPECT_EQ(body_text(both.substr(0, second_head)), page_text("ISO-8859-5"));
    EXPECT_EQ(body_text(both.substr(second_head)), page_text("CP866"));
}

TEST_P(ClientPages, AcceptCharsetChoosesAPageOnlyWhenItListsOneWithWeight) {
    // The rule's 0 stands for KOI8-R. The requests go to the CP 866 listener, so a match and a
    // fallback give different bytes.
    client_pages_run run(GetParam(), "ClientPage = accept koi8-r 0\n");
    ASSERT_TRUE(run.ready());
    struct accept_case {
        const char* accept;
        const char* charset;
    };
    // An explicit koi8-r with a weight matches, in capitals too. A bare "*" does not name the page
    // and q=0 refuses it, so both of those clients stay with CP 866.
    for (const accept_case& c : {accept_case{"koi8-r;q=1, *;q=0.1", "KOI8-R"}, accept_case{"*", "CP866"},
                                 accept_case{"utf-8, koi8-r;q=0", "CP866"}, accept_case{"KOI8-R", "KOI8-R"}}) {
        const std::string response = fetch(run.second_port(), get_request(std::string("Accept-Charset: ") + c.accept + "\r\n"));
        EXPECT_EQ(body_text(response), page_text(c.charset)) << c.accept;
    }
}

TEST_P(ClientPages, TheFirstMatchingRuleWinsAndAnAddressRuleSeesTheClient) {
    client_pages_run run(GetParam(), "ClientPage = from 10.0.0.0/8 65001\nClientPage = from 127.0.0.0/8 8859\n"
                                     "ClientPage = agent Modern 65001\n");
    ASSERT_TRUE(run.ready());
    EXPECT_EQ(body_text(fetch(run.port(), get_request("User-Agent: Modern\r\n"))), page_text("ISO-8859-5"));
    EXPECT_EQ(body_text(fetch(run.second_port(), get_request(""))), page_text("ISO-8859-5"));
}

TEST_P(ClientPages, AFormPostedFromEachListenerArrivesInTheServersPage) {
    client_pages_run run(GetParam(), agent_rule);
    ASSERT_TRUE(run.ready());
    struct form_case {
        std::uint16_t port;
        const char* charset;
    };
    const std::vector<form_case> cases = {{run.port(), "KOI8-R"}, {run.second_port(), "CP866"}};
    // Case i looks for its form on the origin's connection i, so the forms are sent one after
    // another, each from a new client connection.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string body = "text=" + page_text(cases[i].charset);
        const std::string request = "POST /form HTTP/1.1\r\nHost: relay\r\nContent-Type: "
                                    "application/x-www-form-urlencoded\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        // The answer is ignored: this test judges only what the origin received.
        fetch(cases[i].port, request);
        ASSERT_TRUE(run.origin().wait_connections(i + 1));
        // Starting the match at the blank line shows that the text begins the body. The letters
        // are sent as raw bytes, not escaped, and keep their number: 5 for "text=" and 66 letters
        // give 71 bytes on both sides.
        const std::string expected = "\r\n\r\ntext=" + cp1251_letters();
        ASSERT_TRUE(wait_until([&] { return run.origin().received(i).find(expected) != std::string::npos; },
                               timeout_ms))
            << cases[i].charset << ": " << run.origin().received(i);
    }
}

TEST_P(ClientPages, EachListenerShowsInTheStartUpLine) {
    client_pages_run run(GetParam(), "");
    ASSERT_TRUE(run.ready());
    const std::string second = "127.0.0.1:" + std::to_string(run.second_port()) + " cp866";
    // The comma and "upstream" after the page name require the second listener to close the list
    // of listeners. The log is polled, as an open port does not prove that the line is already in
    // the file.
    EXPECT_TRUE(wait_until([&] { return run.log().find(second + ", upstream") != std::string::npos; }, timeout_ms))
        << run.log();
}

// The site behind a path prefix: /go redirects, every other path is the
// CP 1251 page.
void answer_by_path(origin_connection& c) {
    // The redirect's body ends in "</html>" as well, so clients can read both kinds of answer with
    // the same receive_until. Location is a path on the site; Content-Location names another host.
    const std::string moved_body = "<html><body>moved</body></html>";
    const std::string moved = "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Location: //cdn.example/x\r\n"
                              "Content-Type: text/html\r\nContent-Length: " +
                              std::to_string(moved_body.size()) + "\r\n\r\n" + moved_body;
    for (std::string head = c.read_head(); !head.empty(); head = c.read_head()) {
        // rfind from position 0 tests only the start of the head, and the space after "/go" keeps
        // longer paths such as "/gone" from matching.
        if (!c.send_chunks(head.rfind("GET /go ", 0) == 0 ? moved : origin_reply())) return;
    }
}

// The value of the first line of the head that starts with the name.
std::string field_of(const std::string& response, const std::string& name) {
    // Searching with the CRLF in front keeps "Location" from matching inside "Content-Location".
    // The 4 skips that CRLF and the ": " after the name. A match beyond the blank line belongs to
    // the body and counts as none.
    const std::size_t head_end = response.find("\r\n\r\n");
    const std::size_t at = response.find("\r\n" + name + ": ");
    if (at == std::string::npos || at > head_end) return "<none>";
    const std::size_t from = at + name.size() + 4;
    return response.substr(from, response.find("\r\n", from) - from);
}

TEST_P(ClientPages, APathPrefixChoosesThePageAndTheSiteNeverSeesIt) {
    // The client uses the CP 866 listener, so KOI8-R can come only from the prefix rule. Prefixed
    // and plain targets alternate on one connection, which shows that the choice is made anew for
    // each request.
    client_pages_run run(GetParam(), "ClientPage = path /koi/ koi8-r\n", answer_by_path);
    ASSERT_TRUE(run.ready());
    owned_socket client(connect_loopback(run.second_port()));
    ASSERT_TRUE(client.valid());
    struct path_case {
        const char* target;
        const char* charset;  // null: the redirect
    };
    const path_case cases[] = {{"/koi/page", "KOI8-R"}, {"/page", "CP866"}, {"/koi/go", nullptr}, {"/go", nullptr},
                               {"/koi/", "KOI8-R"}};
    std::string expected_at_site;
    for (const path_case& c : cases) {
        ASSERT_TRUE(send_text(client.get(), std::string("GET ") + c.target + " HTTP/1.1\r\nHost: relay\r\n\r\n"));
        const std::string response = receive_until(client.get(), "</html>", timeout_ms);
        const bool prefixed = std::string(c.target).rfind("/koi/", 0) == 0;
        if (c.charset != nullptr) {
            EXPECT_EQ(body_text(response), page_text(c.charset)) << c.target;
        } else {
            // The site answers "/next" both times. The client that came by the prefix must get it
            // put back, or following the redirect would lose its page; an address on another host
            // is left alone.
            EXPECT_EQ(field_of(response, "Location"), prefixed ? "/koi/next" : "/next") << c.target;
            EXPECT_EQ(field_of(response, "Content-Location"), "//cdn.example/x") << c.target;
        }
        // Adding 4 drops "/koi" but keeps the slash: "/koi/page" becomes "/page", and "/koi/"
        // becomes "/".
        expected_at_site += std::string("GET ") + (prefixed ? c.target + 4 : c.target) + " HTTP/1.1\r\n";
    }
    std::string at_site;
    // Reads only the origin's first connection, so the five requests are expected to share it. The
    // client has had its answers by now, so the requests have already arrived.
    const std::string received = run.origin().received(0);
    for (std::size_t at = 0; at < received.size();) {
        const std::size_t end = received.find("\r\n", at);
        if (end == std::string::npos) break;
        // Picks out the request lines alone, because the other fields of the head do not matter
        // here. The CRLF is kept so that the text joins up just as expected_at_site was built.
        if (received.compare(at, 4, "GET ") == 0) at_site += received.substr(at, end + 2 - at);
        at = end + 2;
    }
    EXPECT_EQ(at_site, expected_at_site);
}

// One request sent in two pieces, the second after a pause so that the
// relay most likely receives them apart (were they joined, the request
// would only be easier); the response up to its end.
std::string fetch_in_two(std::uint16_t port, const std::string& request, std::size_t split) {
    // The split must not lie beyond the request's end, where substr would throw.
    owned_socket client(connect_loopback(port));
    if (!client.valid() || !send_text(client.get(), request.substr(0, split))) return "<no connection>";
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    if (!send_text(client.get(), request.substr(split))) return "<no second piece>";
    return receive_until(client.get(), "</html>", timeout_ms);
}

// The rules read the whole head, wherever the receives cut it: at every
// byte from just before the field to just after its line, and behind a
// long cookie.
TEST_P(ClientPages, AFieldAfterTheFirstReceiveStillChoosesThePage) {
    // Neither listener uses CP 1251, so that page in an answer shows that the Accept-Charset rule
    // saw its field.
    client_pages_run run(GetParam(), agent_rule + "ClientPage = accept koi8-r 1251\n");
    ASSERT_TRUE(run.ready());
    struct split_case {
        std::string before;  // field lines ahead of the one that decides
        const char* line;
        const char* charset;
    };
    // The cookie line is 1812 bytes long, which pushes the deciding field far into the head.
    const std::string cookie = "Cookie: k=" + std::string(1800, 'c') + "\r\n";
    const split_case cases[] = {{"", "User-Agent: Modern/5.0\r\n", "UTF-8"},
                                {"", "User-Agent: Dos/2.0\r\n", "CP866"},
                                {"", "Accept-Charset: koi8-r\r\n", "CP1251"},
                                {cookie, "User-Agent: Modern/5.0\r\n", "UTF-8"}};
    for (const split_case& c : cases) {
        // The Accept line after the deciding field leaves room for the last splits, two bytes past
        // that field's line, so that the second piece is not empty.
        const std::string request = get_request(c.before + c.line + "Accept: */*\r\n");
        const std::size_t line = request.find(c.line);
        const std::size_t line_end = line + std::string(c.line).size();
        // Starting two bytes early also cuts around the CRLF before the field; the request line
        // and Host come first, so the subtraction cannot wrap. For "User-Agent: Modern/5.0" and
        // its CRLF, 24 bytes, the offsets run from -2 to 26, which makes 29 requests.
        for (std::size_t split = line - 2; split <= line_end + 2; ++split) {
            const std::string response = fetch_in_two(run.second_port(), request, split);
            // ASSERT stops at the first bad split instead of reporting dozens alike. The offset is
            // worked out in signed numbers, as a split ahead of the field gives a negative one.
            ASSERT_EQ(body_text(response), page_text(c.charset)) << "split at " << static_cast<long>(split) - static_cast<long>(line) << " of " << c.line;
        }
    }
}

// Under Workers the event workers serve every listener: MaxThreads leaves
// no room for a connection thread, yet clients held open at once on both
// listeners each read their listener's page, and the start-up line names
// both listeners.
TEST(ClientPagesWorkers, EveryListenerIsServedByTheEventWorkers) {
    client_pages_run run(relay_mode::event_loop, "MaxThreads = 4\n");
    ASSERT_TRUE(run.ready());
    std::vector<owned_socket> clients;
    // Six clients exceed the limit of 4 and stay open in the vector. Even numbers go to the CP 866
    // listener and odd ones to KOI-8, so each listener holds three.
    for (int i = 0; i < 6; ++i) {
        const bool second = i % 2 == 0;
        clients.emplace_back(connect_loopback(second ? run.second_port() : run.port()));
        ASSERT_TRUE(clients.back().valid());
        ASSERT_TRUE(send_text(clients.back().get(), get_request("")));
        const std::string response = receive_until(clients.back().get(), "</html>", timeout_ms);
        EXPECT_EQ(body_text(response), page_text(second ? "CP866" : "KOI8-R")) << i;
    }
    // Each kept-alive client is still served, in its listener's page.
    for (std::size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(send_text(clients[i].get(), get_request("")));
        const std::string response = receive_until(clients[i].get(), "</html>", timeout_ms);
        EXPECT_EQ(body_text(response), page_text(i % 2 == 0 ? "CP866" : "KOI8-R")) << i;
    }
    // The log needs no polling here, because the relay has already answered twelve requests. The
    // absence of a rejection shows that the thread limit turned no client away.
    const std::string listening = "127.0.0.1:" + std::to_string(run.second_port()) + " cp866";
    EXPECT_NE(run.log().find(listening), std::string::npos) << run.log();
    EXPECT_EQ(run.log().find("New request rejected"), std::string::npos) << run.log();
}

// The listeners are open and the rules compiled: a reload names what it
// cannot change, and the clients go on reading the pages they read.
TEST(ClientPagesReload, ListenAndClientPageKeepTheirValuesOverAReload) {
    // Starts without rules, so that a Modern client reading KOI8-R after the reload shows that the
    // added rule did not take effect.
    client_pages_run run(relay_mode::two_threads, "");
    ASSERT_TRUE(run.ready());
    const std::string file = run.program().work_dir() + "/valtro.cfg";
    // Appends to the file the relay was started with, leaving the earlier settings as they were,
    // so only the two added lines are new to the reload.
    write_file(file, read_file(file) + "ClientPage = agent Modern 65001\nListen = 127.0.0.1:1 866\n");
    run.program().send_signal(SIGHUP);
    // Waiting for both messages also sets the order: the fetches below run once the relay has
    // dealt with the new file, not before.
    for (const char* name : {"ClientPage", "Listen"}) {
        const std::string line = std::string("Reload : ") + name + " cannot change while running, it keeps its value .";
        EXPECT_TRUE(wait_until([&] { return run.log().find(line) != std::string::npos; }, timeout_ms)) << run.log();
    }
    EXPECT_EQ(body_text(fetch(run.port(), get_request("User-Agent: Modern\r\n"))), page_text("KOI8-R"));
    EXPECT_EQ(body_text(fetch(run.second_port(), get_request(""))), page_text("CP866"));
}

// A derived fixture does not take over the tests of its base, so each suite needs an instantiation
// of its own.
INSTANTIATE_TEST_SUITE_P(modes, PipelinedClientPages,
                         ::testing::Values(relay_mode::two_threads, relay_mode::one_thread, relay_mode::event_loop));
INSTANTIATE_TEST_SUITE_P(modes, ClientPages,
                         ::testing::Values(relay_mode::two_threads, relay_mode::one_thread, relay_mode::event_loop));

}  // namespace
