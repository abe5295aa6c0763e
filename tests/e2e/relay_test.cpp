// The built program relaying real connections between a client socket and a
// scripted origin server, both on 127.0.0.1.
#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <cstdio>
#include <utility>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/status_page.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int timeout_ms = 10000;

// Every Cyrillic letter of KOI8-R, capitals and small ones.
std::string koi8_alphabet() {
    std::string text;
    for (int c = 0xC0; c <= 0xFF; ++c) text += static_cast<char>(c);
    text += '\xB3';  // capital IO
    text += '\xA3';  // small io
    return text;
}

std::string cp1251_alphabet() { return iconv_convert(koi8_alphabet(), "KOI8-R", "CP1251"); }

// The messages of the log's entries, without their time stamps.
std::vector<std::string> log_messages(const std::string& log) {
    std::vector<std::string> messages;
    for (std::size_t at = log.find("\n\t"); at != std::string::npos; at = log.find("\n\t", at + 2)) {
        const std::size_t end = log.find('\n', at + 2);
        messages.push_back(log.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2));
    }
    return messages;
}

struct close_report {
    bool found = false;
    unsigned long from_client = 0, to_upstream = 0, from_upstream = 0, to_client = 0;
};

close_report parse_close_report(const std::string& log) {
    close_report r;
    for (const std::string& m : log_messages(log)) {
        int thread = 0;
        if (std::sscanf(m.c_str(), "Thread %d : Connection closed (client: %lu->%lu proxy: %lu->%lu) .", &thread,
                        &r.from_client, &r.to_upstream, &r.from_upstream, &r.to_client) == 5) {
            r.found = true;
        }
    }
    return r;
}

enum class relay_mode { two_threads, one_thread, event_loop };

std::string mode_lines(relay_mode mode) {
    if (mode == relay_mode::one_thread) return "OneThread = yes\n";
    return mode == relay_mode::event_loop ? "Workers = 2\n" : "";
}

// Starts the program in front of `upstream_port`: two-thread mode through the
// positional command line, one-thread and event-loop mode through a
// configuration file (the only way to set OneThread or Workers). Options
// otherwise alike: from 1251, to KOI-8, escapes translated, order 4, mime 2,
// meta 0, log in valtro.log. Lines of extra configuration take a file in
// the two-thread mode too.
std::unique_ptr<valtro_process> start_relay(relay_mode mode, std::uint16_t port, std::uint16_t upstream_port,
                                            int all_translate, const std::string& extra = "") {
    if (mode == relay_mode::two_threads && extra.empty()) {
        return std::make_unique<valtro_process>(std::vector<std::string>{
            std::to_string(port), "127.0.0.1", std::to_string(upstream_port), "1251", "0",
            std::to_string(all_translate), "1", "4", "2", "0", "valtro.log"});
    }
    const std::string dir = make_work_dir();
    write_file(dir + "/valtro.cfg", "Port = " + std::to_string(port) + "\nProxy = 127.0.0.1\nProxyPort = " +
                                        std::to_string(upstream_port) + "\nAllTranslate = " +
                                        std::to_string(all_translate) + "\nLog = valtro.log\n" + extra +
                                        mode_lines(mode));
    return std::make_unique<valtro_process>(std::vector<std::string>{"valtro.cfg"}, dir);
}

// One running relay in front of one origin.
class relay_run {
public:
    relay_run(connection_script script, relay_mode mode, int all_translate, const std::string& extra = "")
        : origin_(std::move(script)), port_(free_loopback_port()),
          program_(start_relay(mode, port_, origin_.port(), all_translate, extra)) {}
    ~relay_run() {
        program_->send_signal(SIGTERM);
        program_->wait_exit(timeout_ms);
    }

    bool ready() { return wait_for_listener(port_, timeout_ms); }
    std::uint16_t port() const { return port_; }
    origin_server& origin() { return origin_; }
    std::string log() { return program_->file_text("valtro.log"); }
    bool wait_log(const std::string& text) {
        return wait_until([&] { return log().find(text) != std::string::npos; }, timeout_ms);
    }

    // Sends the request on a fresh client connection, returns all the relay
    // sends back until it closes.
    std::string exchange(const std::string& request) {
        owned_socket client(connect_loopback(port_));
        if (!client.valid() || !send_text(client.get(), request)) return "<no connection>";
        return receive_until_close(client.get(), timeout_ms);
    }

private:
    origin_server origin_;
    std::uint16_t port_;
    std::unique_ptr<valtro_process> program_;
};

class Relay : public ::testing::TestWithParam<relay_mode> {};

TEST_P(Relay, RequestBytesArriveTranslatedIntoTheServersCodePage) {
    relay_run run(origin_server::replying("HTTP/1.0 200 OK\r\n\r\n"), GetParam(), 0);
    ASSERT_TRUE(run.ready());
    const std::string request_end = " HTTP/1.0\r\nHost: elsewhere\r\n\r\n";
    run.exchange("GET /" + koi8_alphabet() + request_end);
    ASSERT_TRUE(run.origin().wait_received(0, 5 + koi8_alphabet().size() + request_end.size()));
    EXPECT_EQ(run.origin().received(0), "GET /" + cp1251_alphabet() + request_end);
}

TEST_P(Relay, WithAllTranslateEveryResponseByteArrivesTranslated) {
    const std::string body = "<html>" + cp1251_alphabet() + "</html>";
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
    relay_run run(origin_server::replying(reply, {7, 100}), GetParam(), 1);
    ASSERT_TRUE(run.ready());
    const std::string got = run.exchange("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n<html>" + koi8_alphabet() + "</html>");
}

TEST_P(Relay, ResponseThatIsNotTextPassesUnchanged) {
    std::string binary;
    for (int i = 0; i < 4000; ++i) binary += static_cast<char>((i * 37) & 0xFF);
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n" + binary;
    relay_run run(origin_server::replying(reply, {1000}), GetParam(), 0);
    ASSERT_TRUE(run.ready());
    EXPECT_EQ(run.exchange("GET /x.png HTTP/1.0\r\n\r\n"), reply);
}

TEST_P(Relay, TextResponseArrivesTranslatedWithItsDeclarationCut) {
    const std::string body = "<html>" + cp1251_alphabet() + "</html>";
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n" + body;
    relay_run run(origin_server::replying(reply, {30, 5}), GetParam(), 0);
    ASSERT_TRUE(run.ready());
    // A page that ends at the close may hold characters the reader's page
    // lacks further on: it is converted, and says that it ends there.
    EXPECT_EQ(run.exchange("GET / HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html>" + koi8_alphabet() +
                  "</html>");
}

TEST_P(Relay, CloseReportCountsTheBytesOnTheWire) {
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n" + std::string(5000, 'x');
    relay_run run(origin_server::replying(reply, {1500}), GetParam(), 0);
    ASSERT_TRUE(run.ready());
    // The Host line names the relay, so the request grows on its way up.
    const std::string request = "GET / HTTP/1.0\r\nHost: localhost:" + std::to_string(run.port()) + "\r\n\r\n";
    const std::string got = run.exchange(request);
    ASSERT_TRUE(run.wait_log("Connection closed"));
    const std::string upstream_got = run.origin().received(0);
    EXPECT_NE(upstream_got.find("Host: 127.0.0.1:" + std::to_string(run.origin().port()) + "\r\n"), std::string::npos);

    const close_report report = parse_close_report(run.log());
    ASSERT_TRUE(report.found) << run.log();
    EXPECT_EQ(report.from_client, request.size());
    EXPECT_EQ(report.to_upstream, upstream_got.size());
    EXPECT_EQ(report.from_upstream, reply.size());
    EXPECT_EQ(report.to_client, got.size());
}

TEST_P(Relay, RefusedUpstreamLogsThreeLinesInOrderAndClosesTheClient) {
    const std::uint16_t dead_port = free_loopback_port();
    const std::uint16_t port = free_loopback_port();
    const auto program = start_relay(GetParam(), port, dead_port, 0);
    ASSERT_TRUE(wait_for_listener(port, timeout_ms));
    owned_socket client(connect_loopback(port));
    ASSERT_TRUE(client.valid());
    // The event-loop mode connects upstream at the first request byte.
    if (GetParam() == relay_mode::event_loop) {
        ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.0\r\n\r\n"));
    }
    const std::string answer = receive_until_close(client.get(), timeout_ms);
    EXPECT_TRUE(is_status_answer(answer, 502)) << answer;

    ASSERT_TRUE(wait_until([&] { return program->file_text("valtro.log").find("Connection closed") != std::string::npos; }, timeout_ms));
    const std::vector<std::string> messages = log_messages(program->file_text("valtro.log"));
    const auto first = std::find(messages.begin(), messages.end(), "Server thread : New request from address 127.0.0.1 .");
    ASSERT_NE(first, messages.end());
    ASSERT_GE(messages.end() - first, 4);
    int thread = 0;
    ASSERT_EQ(std::sscanf(first[1].c_str(), "Thread %d : New connection .", &thread), 1) << first[1];
    const std::string id = "Thread " + std::to_string(thread) + " : ";
    EXPECT_EQ(first[1], id + "New connection .");
    EXPECT_EQ(first[2], id + "Error (111) at connect to proxy .");
    EXPECT_EQ(first[3], id + "Connection closed (client: 0->0 proxy: 0->0) .");
    program->send_signal(SIGTERM);
    EXPECT_EQ(program->wait_exit(timeout_ms), SIGTERM);
}

// Several ranges of one page: CP 1251 parts reach the KOI-8 reader as the
// whole page's translated bytes, boundaries and part heads as sent; UTF-8
// parts, whose length would change, pass as they came and are logged.
std::string byteranges_answer(const std::string& part_type, const std::string& page) {
    const std::string boundary = "3d6b6a416f9b5";
    std::string body;
    for (const auto& [first, length] : {std::pair<std::size_t, std::size_t>{0, 10}, {20, 10}, {40, 24}}) {
        body += "\r\n--" + boundary + "\r\nContent-Type: " + part_type + "\r\nContent-Range: bytes " +
                std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" +
                std::to_string(page.size()) + "\r\n\r\n" + page.substr(first, length);
    }
    body += "\r\n--" + boundary + "--\r\n";
    return "HTTP/1.0 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=" + boundary +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_P(Relay, SeveralRangesOfAPageArriveAsTheWholePagesBytes) {
    struct ranges_case {
        const char* part_type;
        std::string sent;      // the page as the server has it
        std::string received;  // as the reader gets it
        bool logged;
        const char* config;    // beside the defaults
        std::string received_type = part_type;  // the part heads' type as relayed
    };
    const std::string utf8_page = iconv_convert(koi8_alphabet(), "KOI8-R", "UTF-8");
    const char* in_place = "LosslessSingleByte = no\n";
    const ranges_case cases[] = {
        // The part heads lose the server's page as the head would.
        {"text/plain; charset=windows-1251", cp1251_alphabet(), koi8_alphabet(), false, "",
         "text/plain" + std::string(22, ' ')},
        {"text/html", cp1251_alphabet(), koi8_alphabet(), false, in_place},
        {"text/html; charset=utf-8", utf8_page, utf8_page, true, in_place},
        // By default too: only in place does a range keep the server's offsets.
        {"text/html", cp1251_alphabet(), koi8_alphabet(), false, ""},
    };
    for (const ranges_case& c : cases) {
        SCOPED_TRACE(std::string(c.part_type) + " " + c.config);
        const std::string reply = byteranges_answer(c.part_type, c.sent);
        // The head and the first part head together, the rest in pieces.
        const std::size_t first_part = reply.find("\r\n\r\n", reply.find("\r\n\r\n") + 4) + 4;
        relay_run run(origin_server::replying(reply, {first_part, 11}), GetParam(), 0, c.config);
        ASSERT_TRUE(run.ready());
        EXPECT_EQ(run.exchange("GET /page HTTP/1.0\r\nRange: bytes=0-9,20-29,40-63\r\n\r\n"),
                  byteranges_answer(c.received_type, c.received));
        ASSERT_TRUE(run.wait_log("Connection closed"));
        EXPECT_EQ(run.log().find("Partial content . Passed unconverted .") != std::string::npos, c.logged) << run.log();
    }
}

// A CP 1251 page for a KOI-8 reader in the default configuration, fetched
// with curl: quotes and dashes KOI-8 lacks arrive as references in a
// re-framed body; a page that has none of them keeps its length.
TEST_P(Relay, CurlGetsCharactersTheReadersPageLacksAsReferences) {
    if (!command_exists("curl")) {
        if (tools_required()) FAIL() << "curl is not installed";
        GTEST_SKIP() << "curl is not installed (apt-get install curl)";
    }
    struct page_case {
        const char* page;      // UTF-8, sent in CP 1251
        const char* expected;  // UTF-8 of what the reader gets in KOI-8
        bool reframed;
    };
    const page_case cases[] = {
        {"<p title=\"«Трамваю — да!»\">«Плакат»</p>",
         "<p title=\"&#171;Трамваю &#8212; да!&#187;\">&#171;Плакат&#187;</p>", true},
        {"<p>Ёлка © 2024</p>", "<p>Ёлка © 2024</p>", false},
    };
    for (const page_case& c : cases) {
        SCOPED_TRACE(c.page);
        const std::string body = iconv_convert(c.page, "UTF-8", "CP1251");
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        relay_run run(origin_server::replying(reply), GetParam(), 0);
        ASSERT_TRUE(run.ready());
        const std::string url = "http://127.0.0.1:" + std::to_string(run.port()) + "/page.html";
        const command_result got = run_shell("curl -s -S -i --max-time 15 " + shell_quoted(url), ".");
        ASSERT_EQ(got.status, 0) << got.errors;
        const std::size_t head_end = got.output.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << got.output;
        const std::string head = got.output.substr(0, head_end + 2);
        const std::string expected = iconv_convert(c.expected, "UTF-8", "KOI8-R");
        EXPECT_EQ(got.output.substr(head_end + 4), expected);
        EXPECT_EQ(head.find("Transfer-Encoding: chunked\r\n") != std::string::npos, c.reframed) << head;
        const std::string length = "Content-Length: " + std::to_string(expected.size()) + "\r\n";
        EXPECT_EQ(head.find(length) != std::string::npos, !c.reframed) << head;
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, Relay,
                         ::testing::Values(relay_mode::two_threads, relay_mode::one_thread, relay_mode::event_loop),
                         [](const ::testing::TestParamInfo<relay_mode>& info) {
                             if (info.param == relay_mode::event_loop) return std::string("Workers");
                             return std::string(info.param == relay_mode::two_threads ? "TwoThreads" : "OneThread");
                         });

}  // namespace
