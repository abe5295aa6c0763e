// With an upstream connection that outlives its client, a client's wish to
// close stays with the client: the request asks the upstream host to keep
// the connection, and the response tells the client it closes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/framing/connection_options.h"
#include "tests/stream/stream_harness.h"

namespace {

// One request as the client sends it and as the upstream host must get it over a kept connection;
// without a kept one, input itself is the expected output.
struct close_case {
    const char* name;
    std::string input;
    std::string expected;
};

class kept_upstream_test : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(prepare_stream_environment());
        apply_default_settings(s_);
        apply_default_options();
    }
    // Relays the chunks through a fresh cycle, then empties its exchange into flags_, so the flags
    // a test reads are those of its last call. keeps says whether the upstream connection outlives
    // the client.
    cycle_outcome requests(const std::vector<std::string>& chunks, bool keeps) {
        scripted_cycle cycle(REQUEST_DIRECTION, s_);
        cycle.buffer().keeps_upstream = keeps;
        cycle_outcome out = cycle.run(chunks);
        EXPECT_EQ(out.last_result, RECV_EOF);
        flags_ = {};
        message_exchange& x = cycle.exchange();
        // The flags are read before answer_request takes that request off the exchange; each turn
        // lowers the count, which ends the loop.
        while (unanswered_requests(x) > 0) {
            flags_.push_back(oldest_request(x));
            answer_request(x);
        }
        return out;
    }
    // A response does not tell whether its client closes, so the requests it answers are recorded
    // before the run, oldest first, each as its flags.
    cycle_outcome responses(const std::string& input, const std::vector<std::uint8_t>& answered, bool keeps) {
        scripted_cycle cycle(RESPONSE_DIRECTION, s_);
        cycle.buffer().keeps_upstream = keeps;
        for (const std::uint8_t flags : answered) record_request(cycle.exchange(), flags);
        cycle_outcome out = cycle.run({input});
        EXPECT_EQ(out.last_result, RECV_EOF);
        return out;
    }
    settings_record s_;
    std::vector<std::uint8_t> flags_;  // the recorded requests' flags, oldest first
};

// Three tests share this table. A list loses just its close, in whatever case it is written. With
// bare line ends the added line still ends in CRLF. The last case's 19 body bytes are Connection:
// close and its CRLF, which must pass because they come after the empty line.
const std::vector<close_case>& request_cases() {
    static const std::vector<close_case> cases = {
        {"close alone goes with its line", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nAccept: */*\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n"},
        {"other options stay", "GET / HTTP/1.1\r\nConnection: TE, Close\r\nTE: trailers\r\n\r\n",
         "GET / HTTP/1.1\r\nConnection: TE\r\nTE: trailers\r\n\r\n"},
        {"a head that keeps the connection is left alone", "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
         "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"},
        {"HTTP/1.0 without a Connection field asks for keep-alive", "GET / HTTP/1.0\r\nHost: a\r\n\r\n",
         "GET / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n"},
        {"HTTP/1.0 with close asks for keep-alive instead", "GET / HTTP/1.0\r\nConnection: close\r\nHost: a\r\n\r\n",
         "GET / HTTP/1.0\r\nConnection: keep-alive\r\nHost: a\r\n\r\n"},
        {"HTTP/1.0 with bare line ends", "GET / HTTP/1.0\nHost: a\n\n",
         "GET / HTTP/1.0\nHost: a\nConnection: keep-alive\r\n\n"},
        {"HTTP/1.0 without fields", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
        {"a body naming close is not a field",
         "POST / HTTP/1.1\r\nContent-Length: 19\r\n\r\nConnection: close\r\n",
         "POST / HTTP/1.1\r\nContent-Length: 19\r\n\r\nConnection: close\r\n"},
    };
    return cases;
}

TEST_F(kept_upstream_test, requests_ask_the_upstream_host_to_keep_the_connection) {
    for (const close_case& c : request_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(requests({c.input}, true).output, c.expected);
    }
}

TEST_F(kept_upstream_test, without_a_kept_upstream_connection_requests_go_as_they_came) {
    for (const close_case& c : request_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(requests({c.input}, false).output, c.input);
    }
}

// A line split between receives is not rewritten; it then goes as it
// came, and the upstream host's own close keeps its connection from reuse.
TEST_F(kept_upstream_test, a_head_split_anywhere_goes_rewritten_or_as_it_came) {
    for (const close_case& c : request_cases()) {
        // The cuts run from behind the first byte to before the last. Either result must hold as a
        // whole: an HTTP/1.0 head that lost its close but gained no keep-alive would match
        // neither.
        for (std::size_t at = 1; at < c.input.size(); ++at) {
            SCOPED_TRACE(std::string(c.name) + " split at " + std::to_string(at));
            const std::string out = requests(split_at(c.input, {at}), true).output;
            EXPECT_TRUE(out == c.expected || out == c.input) << out;
        }
    }
}

TEST_F(kept_upstream_test, each_request_records_whether_its_client_closes_after_it) {
    requests({"GET /1 HTTP/1.1\r\nConnection: close\r\n\r\n"
              "GET /2 HTTP/1.1\r\n\r\n"
              "GET /3 HTTP/1.0\r\n\r\n"
              "GET /4 HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
              "GET /5 HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n"},
             true);
    // In order: the close option; HTTP/1.1 persists by default; HTTP/1.0 without keep-alive
    // closes; Keep-Alive counts in any case; close wins over keep-alive in one list.
    const std::vector<std::uint8_t> expected = {CLIENT_CLOSES, 0, VERSION_HTTP10 | CLIENT_CLOSES, VERSION_HTTP10,
                                                VERSION_HTTP10 | CLIENT_CLOSES};
    EXPECT_EQ(flags_, expected);
}

TEST_F(kept_upstream_test, the_response_to_a_client_that_closes_says_so) {
    struct response_case {
        const char* name;
        std::string input;
        std::uint8_t request;
        bool keeps;
        std::string expected;
    };
    const std::string kept =
        "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nContent-Length: 2\r\n\r\nok";
    // The added close is the last field, behind Content-Length, which is why heads with and
    // without persistence lines come out the same.
    const std::string closing = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const response_case cases[] = {
        {"persistence lines give way to close", kept, CLIENT_CLOSES, true, closing},
        {"a head without them gains close", plain, CLIENT_CLOSES, true, closing},
        {"an HTTP/1.0 client is told as well", kept, VERSION_HTTP10 | CLIENT_CLOSES, true, closing},
        {"a close the host sent stays as it came",
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok", CLIENT_CLOSES, true,
         "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok"},
        {"a client that stays is not told", kept, 0, true, kept},
        {"without a kept upstream connection nothing changes", kept, CLIENT_CLOSES, false, kept},
        {"an interim head is left alone, the final one is told",
         "HTTP/1.1 100 Continue\r\n\r\n" + plain, CLIENT_CLOSES, true, "HTTP/1.1 100 Continue\r\n\r\n" + closing},
    };
    for (const response_case& c : cases) {
        SCOPED_TRACE(c.name);
        // One request is recorded in each case, the interim one included: the 100 head must leave
        // it in place, or the final head would find no closing client to tell.
        EXPECT_EQ(responses(c.input, {c.request}, c.keeps).output, c.expected);
    }
}

// answers_http10 is true when the request was HTTP/1.0: then even an HTTP/1.1 head needs an
// explicit keep-alive to persist.
TEST(connection_options, a_head_persists_only_when_its_version_and_options_say_so) {
    struct persist_case {
        const char* head;
        bool answers_http10;
        bool persists;
    };
    // Close wins over keep-alive even from a second Connection line, and an HTTP/2 status line
    // does not count as persistent.
    const persist_case cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", false, true},
        {"HTTP/1.1 200 OK\r\nConnection: TE, close\r\n\r\n", false, false},
        {"HTTP/1.1 200 OK\r\n\r\n", true, false},
        {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n\r\n", true, true},
        {"HTTP/1.0 200 OK\r\n\r\n", false, false},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", false, true},
        {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false, false},
        {"HTTP/2 200\r\n\r\n", false, false},
    };
    for (const persist_case& c : cases) {
        EXPECT_EQ(head_keeps_connection(c.head, c.answers_http10), c.persists) << c.head << c.answers_http10;
    }
}

// connection_without_close writes the list without its close into out and returns the length, or
// -1 when the result has no room.
TEST(connection_options, close_leaves_the_list_and_keep_alive_joins_it_when_asked) {
    struct list_case {
        const char* value;
        bool add_keep_alive;
        const char* expected;
    };
    // Blanks and empty elements go, and the rest is joined by a comma and one space: "Upgrade
    // ,CLOSE,  HTTP2-Settings" gives "Upgrade, HTTP2-Settings". A Keep-Alive already in the list
    // keeps its spelling and is not added twice.
    const list_case cases[] = {
        {"close", false, ""},
        {"close", true, "keep-alive"},
        {"Upgrade ,CLOSE,  HTTP2-Settings", false, "Upgrade, HTTP2-Settings"},
        {"Keep-Alive, close", true, "Keep-Alive"},
        {"TE", true, "TE, keep-alive"},
        {",,", false, ""},
    };
    char out[64];
    for (const list_case& c : cases) {
        const int length = connection_without_close(c.value, c.add_keep_alive, out, sizeof out);
        // Checked before the cast below, where -1 would turn into a huge length.
        ASSERT_GE(length, 0) << c.value;
        EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), c.expected) << c.value;
    }
    // The full result, "TE, keep-alive", has 14 characters; with room for 5 the call must refuse
    // rather than hand back a shortened list.
    EXPECT_EQ(connection_without_close("TE, close", true, out, 5), -1) << "a list that would not fit";
}

}  // namespace
