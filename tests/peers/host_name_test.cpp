// The Host line requests carry upstream when the relay reaches the site by
// its address: the site's name when ProxyServerName gives one, the address
// itself when not.
#include <gtest/gtest.h>

#include "tests/peers/peer_relay.h"
#include "tests/support/recording_origin.h"

namespace {

// Puts a relay in front of an origin that records requests, has curl fetch one page and checks the
// Host line in the head that reached the origin. host_field looks for the name after a line end,
// so the request line cannot match, and returns the field without its line ends, or an empty
// string if there is none. Each option set runs in both relay modes.
std::string host_field(const std::string& head) {
    const std::size_t at = head.find("\r\nHost: ");
    if (at == std::string::npos) return {};
    return head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
}

struct host_case {
    const char* name;
    relay_options options;
    const char* host;  // the expected name, before ":port"
};

void PrintTo(const host_case& c, std::ostream* os) { *os << c.name; }

const host_case host_cases[] = {
    {"AddressWithoutServerName", {}, "127.0.0.1"},
    {"ServerNameGiven", {{"ProxyServerName", "origin.test"}}, "origin.test"},
};

class HostLine : public testing::TestWithParam<std::tuple<relay_mode, host_case>> {};

TEST_P(HostLine, NamesTheSiteWithItsPort) {
    SKIP_WITHOUT_PROGRAMS("curl");
    const auto& [mode, c] = GetParam();
    recording_origin origin;
    // The origin must exist first, as the relay is given its port; the relay, declared later, is
    // also destroyed first.
    peer_relay relay(mode, origin.port(), c.options);
    ASSERT_TRUE(relay.ready());
    const std::string dir = make_work_dir();
    const curl_run r = run_curl(dir, {{relay.url("/page"), {}}});
    ASSERT_EQ(r.run.status, 0) << r.run.errors << relay.log();
    const auto got = origin.wait_requests(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(host_field(got[0].head), std::string("Host: ") + c.host + ":" + std::to_string(origin.port()))
        << got[0].head;
}

INSTANTIATE_TEST_SUITE_P(BothModes, HostLine,
                         testing::Combine(testing::Values(relay_mode::two_threads, relay_mode::one_thread),
                                          testing::ValuesIn(host_cases)),
                         [](const testing::TestParamInfo<std::tuple<relay_mode, host_case>>& info) {
                             // relay_mode_name takes a parameter info holding just the mode, so
                             // one is rebuilt from the tuple.
                             return relay_mode_name({std::get<0>(info.param), info.index}) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
