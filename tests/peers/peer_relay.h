// The built relay between real peers: started from a configuration file in
// either relay mode, fetched through with curl.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program_run.h"
#include "tests/support/nginx_server.h"
#include "tests/support/valtro_process.h"

enum class relay_mode { two_threads, one_thread, event_loop };

// Every relay mode, for INSTANTIATE_TEST_SUITE_P: the two thread modes and
// the event loop on two workers.
inline auto every_relay_mode() {
    return testing::Values(relay_mode::two_threads, relay_mode::one_thread, relay_mode::event_loop);
}

std::string relay_mode_name(const testing::TestParamInfo<relay_mode>& info);
void PrintTo(relay_mode mode, std::ostream* os);

// Keyword lines of the configuration file, keyword -> value.
using relay_options = std::map<std::string, std::string>;

// valtro in front of 127.0.0.1:upstream_port: server page CP 1251, client
// page KOI-8, the log in valtro.log, OneThread and Workers as the mode says; `extra`
// adds keywords or overrides these.
class peer_relay {
public:
    peer_relay(relay_mode mode, std::uint16_t upstream_port, const relay_options& extra = {});
    ~peer_relay();
    peer_relay(const peer_relay&) = delete;
    peer_relay& operator=(const peer_relay&) = delete;

    bool ready();
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    // For failure messages.
    std::string log() const { return program_->file_text("valtro.log"); }

private:
    std::uint16_t port_;
    std::unique_ptr<valtro_process> program_;
};

// One transfer of a curl run: the header block it received (the last one
// when 1xx headers came first) and the body it wrote.
struct transfer {
    std::string header;
    std::string body;
    std::string informational;  // the 1xx header blocks before `header`
};

// One request of a curl run: its URL and the options of its own (-I,
// --compressed, -H ...).
struct curl_request {
    std::string url;
    std::vector<std::string> options;
};

struct curl_run {
    program_result run;
    std::vector<transfer> transfers;  // one per request, in order
    int connections = -1;             // connections curl opened in all
};

// Limit for one curl run; a response the relay holds back shows as curl's
// time-out (status 28) well before a server's keep-alive time-out ends it.
constexpr int curl_max_seconds = 10;

// Fetches the requests with one curl, in turn (--next), so that they share
// one kept-alive connection; `common` goes before each request's options
// (-x PROXY, -k). Files go to `dir`.
curl_run run_curl(const std::string& dir, const std::vector<curl_request>& requests,
                  const std::vector<std::string>& common = {});

// Case-insensitive value of a header field, blanks around it removed;
// empty when it is missing.
std::string header_value(const std::string& header, const std::string& name);
std::string status_line(const std::string& header);

// Equality of two byte strings, reported by sizes and the first byte that
// differs rather than by the whole texts.
testing::AssertionResult same_bytes(const std::string& got, const std::string& expected);

// Skips the test when one of the programs is missing, or fails it under CI,
// where every peer must be installed.
#define SKIP_WITHOUT_PROGRAMS(...)                                                      \
    do {                                                                                \
        const std::string missing_ = missing_programs({__VA_ARGS__});                   \
        if (!missing_.empty()) {                                                        \
            if (nginx_required()) FAIL() << "not installed: " << missing_;              \
            GTEST_SKIP() << "not installed: " << missing_ << " (apt-get install " << missing_ << ")"; \
        }                                                                               \
    } while (0)
