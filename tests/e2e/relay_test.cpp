// The built program relaying real connections between a client socket and a
// scripted origin server, both on 127.0.0.1.
#include <csignal>
#include <gtest/gtest.h>
#include <regex>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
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

// One running relay in front of one origin; arguments after the first three
// positional ones are given by the test.
class relay_run {
public:
    relay_run(connection_script script, std::vector<std::string> extra)
        : origin_(std::move(script)), port_(free_loopback_port()) {
        std::vector<std::string> arguments = {std::to_string(port_), "127.0.0.1", std::to_string(origin_.port())};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        program_ = std::make_unique<valtro_process>(arguments);
    }
    ~relay_run() {
        program_->send_signal(SIGTERM);
        program_->wait_exit(timeout_ms);
    }

    bool ready() { return wait_for_listener(port_, timeout_ms); }
    std::uint16_t port() const { return port_; }
    origin_server& origin() { return origin_; }
    valtro_process& program() { return *program_; }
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

// Arguments 4 to 11: from 1251, to KOI-8, all-translate flag, hex flag,
// order 4, mime 2, meta 0, the log file.
std::vector<std::string> relay_arguments(int all_translate) {
    return {"1251", "0", std::to_string(all_translate), "1", "4", "2", "0", "valtro.log"};
}

TEST(Relay, RequestBytesArriveTranslatedIntoTheServersCodePage) {
    relay_run run(origin_server::replying("HTTP/1.0 200 OK\r\n\r\n"), relay_arguments(0));
    ASSERT_TRUE(run.ready());
    const std::string request_end = " HTTP/1.0\r\nHost: elsewhere\r\n\r\n";
    run.exchange("GET /" + koi8_alphabet() + request_end);
    ASSERT_TRUE(run.origin().wait_received(0, 5 + koi8_alphabet().size() + request_end.size()));
    EXPECT_EQ(run.origin().received(0), "GET /" + cp1251_alphabet() + request_end);
}

TEST(Relay, WithAllTranslateEveryResponseByteArrivesTranslated) {
    const std::string body = "<html>" + cp1251_alphabet() + "</html>";
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
    relay_run run(origin_server::replying(reply, {7, 100}), relay_arguments(1));
    ASSERT_TRUE(run.ready());
    const std::string got = run.exchange("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n<html>" + koi8_alphabet() + "</html>");
}

TEST(Relay, ResponseThatIsNotTextPassesUnchanged) {
    std::string binary;
    for (int i = 0; i < 4000; ++i) binary += static_cast<char>((i * 37) & 0xFF);
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n" + binary;
    relay_run run(origin_server::replying(reply, {1000}), relay_arguments(0));
    ASSERT_TRUE(run.ready());
    EXPECT_EQ(run.exchange("GET /x.png HTTP/1.0\r\n\r\n"), reply);
}

TEST(Relay, CloseReportCountsTheBytesOnTheWire) {
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: image/png\r\n\r\n" + std::string(5000, 'x');
    relay_run run(origin_server::replying(reply, {1500}), relay_arguments(0));
    ASSERT_TRUE(run.ready());
    // The Host line names the relay, so the request grows on its way up.
    const std::string request = "GET / HTTP/1.0\r\nHost: localhost:" + std::to_string(run.port()) + "\r\n\r\n";
    const std::string got = run.exchange(request);
    ASSERT_TRUE(run.wait_log("Connection closed"));
    const std::string upstream_got = run.origin().received(0);
    EXPECT_NE(upstream_got.find("Host: 127.0.0.1:" + std::to_string(run.origin().port()) + "\r\n"), std::string::npos);

    std::smatch m;
    const std::string log = run.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(Thread \d+ : Connection closed \(client: (\d+)->(\d+) proxy: (\d+)->(\d+)\) \.)")));
    EXPECT_EQ(std::stoul(m[1]), request.size());
    EXPECT_EQ(std::stoul(m[2]), upstream_got.size());
    EXPECT_EQ(std::stoul(m[3]), reply.size());
    EXPECT_EQ(std::stoul(m[4]), got.size());
}

TEST(Relay, RefusedUpstreamLogsThreeLinesInOrderAndClosesTheClient) {
    const std::uint16_t dead_port = free_loopback_port();
    const std::uint16_t port = free_loopback_port();
    std::vector<std::string> arguments = {std::to_string(port), "127.0.0.1", std::to_string(dead_port)};
    for (const auto& a : relay_arguments(0)) arguments.push_back(a);
    valtro_process program(arguments);
    ASSERT_TRUE(wait_for_listener(port, timeout_ms));
    owned_socket client(connect_loopback(port));
    ASSERT_TRUE(client.valid());
    EXPECT_EQ(receive_until_close(client.get(), timeout_ms), "");

    ASSERT_TRUE(wait_until([&] { return program.file_text("valtro.log").find("Connection closed") != std::string::npos; }, timeout_ms));
    const std::string log = program.file_text("valtro.log");
    EXPECT_TRUE(std::regex_search(log, std::regex(
        R"(\tServer thread : New request from address 127\.0\.0\.1 \.\n)"
        R"([^\n]{24}\n\tThread (\d+) : New connection \.\n)"
        R"([^\n]{24}\n\tThread \1 : Error \(111\) at connect to proxy \.\n)"
        R"([^\n]{24}\n\tThread \1 : Connection closed \(client: 0->0 proxy: 0->0\) \.\n)"))) << log;
    program.send_signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(timeout_ms), SIGTERM);
}

}  // namespace
