/*
 * Runs the relay under test as a separate process, sends curl through it and turns what curl
 * leaves behind into values a test can compare. A peer_relay writes a configuration for a free
 * port, starts the program on it and signals it to stop when destroyed; ready() has to succeed
 * before anything is fetched from url(). run_curl packs its requests into one command line, then
 * rebuilds each transfer from the numbered files curl wrote. The remaining helpers read those
 * header blocks and report byte differences.
 */
#include "tests/peers/peer_relay.h"

#include <csignal>
#include <cstdio>
#include <sstream>
#include <strings.h>

#include "tests/support/loopback.h"

namespace {

constexpr int start_timeout_ms = 15000;

std::string configuration(relay_mode mode, std::uint16_t port, std::uint16_t upstream_port,
                          const relay_options& extra) {
    relay_options lines = {{"Port", std::to_string(port)},
                           {"Proxy", "127.0.0.1"},
                           {"ProxyPort", std::to_string(upstream_port)},
                           {"FromCharset", "1251"},
                           {"ToCharset", "0"},
                           {"Log", "valtro.log"},
                           {"OneThread", mode == relay_mode::one_thread ? "on" : "off"},
                           {"Workers", mode == relay_mode::event_loop ? "2" : "0"}};
    // The map holds one value per keyword, so an extra one replaces its default instead of adding
    // a second line: {"FromCharset", "866"} leaves only "FromCharset 866".
    for (const auto& [keyword, value] : extra) lines[keyword] = value;
    std::string text;
    for (const auto& [keyword, value] : lines) text += keyword + " " + value + "\n";
    return text;
}

std::string file_name(const std::string& dir, const char* kind, std::size_t index) {
    return dir + "/" + kind + std::to_string(index);
}

// Splits a header dump at its last header block: 1xx headers come before
// the final one.
transfer transfer_of(const std::string& dump, std::string body) {
    std::size_t start = 0;
    // A blank line moves `start` only when more text follows it. With "HTTP/1.1 100 Continue"
    // before "HTTP/1.1 200 OK", the first blank line is at 21 and `start` becomes 25; the second
    // ends the dump, so the 200 block stays whole.
    for (std::size_t end = dump.find("\r\n\r\n"); end != std::string::npos && end + 4 < dump.size();
         end = dump.find("\r\n\r\n", start)) {
        start = end + 4;
    }
    return {dump.substr(start), std::move(body), dump.substr(0, start)};
}

}  // namespace

std::string relay_mode_name(const testing::TestParamInfo<relay_mode>& info) {
    // googletest accepts only letters, digits and underscores in these names, so they differ from
    // the texts PrintTo gives.
    if (info.param == relay_mode::event_loop) return "Workers";
    return info.param == relay_mode::two_threads ? "TwoThreads" : "OneThread";
}

void PrintTo(relay_mode mode, std::ostream* os) {
    if (mode == relay_mode::event_loop) {
        *os << "Workers mode";
        return;
    }
    *os << (mode == relay_mode::two_threads ? "two-thread mode" : "OneThread mode");
}

peer_relay::peer_relay(relay_mode mode, std::uint16_t upstream_port, const relay_options& extra)
    : port_(free_loopback_port()) {
    const std::string dir = make_work_dir();
    write_file(dir + "/valtro.cfg", configuration(mode, port_, upstream_port, extra));
    program_ = std::make_unique<valtro_process>(std::vector<std::string>{"valtro.cfg"}, dir);
}

peer_relay::~peer_relay() {
    program_->send_signal(SIGTERM);
    program_->wait_exit(start_timeout_ms);
}

// A process that did not start fails at once, without waiting out the listener's time limit.
bool peer_relay::ready() { return program_->started() && wait_for_listener(port_, start_timeout_ms); }

std::string peer_relay::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

curl_run run_curl(const std::string& dir, const std::vector<curl_request>& requests,
                  const std::vector<std::string>& common) {
    std::vector<std::string> argv = {"curl"};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (i > 0) argv.push_back("--next");
        // --next makes curl forget per-transfer options such as --max-time and -x, so these and
        // `common` are repeated for each request.
        argv.insert(argv.end(), {"-sS", "--http1.1", "--max-time", std::to_string(curl_max_seconds)});
        argv.insert(argv.end(), common.begin(), common.end());
        argv.insert(argv.end(), requests[i].options.begin(), requests[i].options.end());
        // Headers and bodies go to files, which leaves standard output to the connection counts
        // alone.
        argv.insert(argv.end(), {"-D", file_name(dir, "header", i), "-o", file_name(dir, "body", i), "-w",
                                 "%{num_connects}\\n", requests[i].url});
    }
    curl_run r;
    // Each transfer has its own limit; this one only guards the test.
    r.run = run_program(argv, (curl_max_seconds * static_cast<int>(requests.size()) + 10) * 1000);
    // num_connects is the number of new connections a transfer needed, 0 when it reused one; three
    // requests over one connection print 1, 0, 0 and add up to 1.
    std::istringstream counts(r.run.output);
    r.connections = 0;
    for (int n; counts >> n;) r.connections += n;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        r.transfers.push_back(transfer_of(read_file(file_name(dir, "header", i)), read_file(file_name(dir, "body", i))));
    }
    return r;
}

std::string header_value(const std::string& header, const std::string& name) {
    std::istringstream lines(header);
    std::string line;
    while (std::getline(lines, line)) {
        // The colon must follow the name directly, so "Content" does not match "Content-Type:
        // text/html". The size test keeps that index inside the line.
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            std::string value = line.substr(name.size() + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
            return value;
        }
    }
    return {};
}

std::string status_line(const std::string& header) { return header.substr(0, header.find("\r\n")); }

testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
    if (got == expected) return testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    auto byte = [](const std::string& s, std::size_t i) {
        char text[8];
        // The mask keeps a negative char to two hex digits. When one string is a prefix of the
        // other, `at` is the shorter length: "ab" against "abc" reports byte 2, got end, expected
        // 0x63.
        std::snprintf(text, sizeof text, i < s.size() ? "0x%02X" : "end", i < s.size() ? s[i] & 0xFF : 0);
        return std::string(text);
    };
    return testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                       << "; first difference at byte " << at << " (got " << byte(got, at)
                                       << ", expected " << byte(expected, at) << ")";
}
