// The relay end to end: a client and a scripted origin on 127.0.0.1, the
// server thread in this process, in two-thread and in one-thread mode.
#include <algorithm>
#include <cstdio>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>
#include <zlib.h>

#include <gtest/gtest.h>

#include "codepage/codepage.h"
#include "control/settings.h"
#include "net/event_relay.h"
#include "platform/thread.h"
#include "stream/framing/protocol_patterns.h"
#include "tests/net/net_test_support.h"
#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/status_page.h"
#include "tests/support/valtro_process.h"

namespace {

enum class relay_mode { two_threads, one_thread, event_loop };

const char* mode_text(relay_mode mode) {
    switch (mode) {
        case relay_mode::one_thread:
            return "one thread";
        case relay_mode::event_loop:
            return "two event-loop workers";
        default:
            return "two threads";
    }
}

void PrintTo(relay_mode mode, std::ostream* out) { *out << mode_text(mode); }

std::string mode_name(const ::testing::TestParamInfo<relay_mode>& info) {
    switch (info.param) {
        case relay_mode::one_thread:
            return "OneThread";
        case relay_mode::event_loop:
            return "Workers";
        default:
            return "TwoThreads";
    }
}

// The event-loop mode runs on two workers, so that connections of one test
// land on different loops.
constexpr int TEST_WORKERS = 2;

constexpr const char* PANGRAM = "Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЖИК";

std::string in_codepage(const char* iconv_name) { return iconv_convert(PANGRAM, "UTF-8", iconv_name); }

constexpr const char* proxy_closed = "Thread %d : Proxy close connection .";
constexpr const char* client_closed = "Thread %d : Client close connection .";
constexpr const char* any_report = "Thread %d : Connection closed (client: %d->%d proxy: %d->%d) .";
constexpr const char* new_request_line = "Server thread : New request from address 127.0.0.1 .";
constexpr const char* rejected_line = "Server thread : Too many thread . New request rejected .";

class relay_test : public ::testing::TestWithParam<relay_mode> {
protected:
    void SetUp() override {
        const int one_thread = GetParam() == relay_mode::one_thread ? 1 : 0;
        const int workers = event_loop() ? TEST_WORKERS : 0;
        restart_server_thread([one_thread, workers] {
            options.OneThread = one_thread;
            options.Workers = workers;
            options.MaxThreads = 255;
            options.MaxConnections = 10000;
            options.MaxPerAddress = 256;
            options.SendBuffer = -1;
            options.ReceiveBuffer = -1;
            options.Linger = 0;
            options.RequestTimeout = 30;
        });
        settings.translate_all.store(0);
        settings.from_codepage.store(CODEPAGE_1251);
        mark_log_start();
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for_connections(0)) << "a connection never ended";
        if (event_loop()) restart_server_thread([] { options.Workers = 0; });
    }

    bool event_loop() const { return GetParam() == relay_mode::event_loop; }
    int threads_per_connection() const { return GetParam() == relay_mode::one_thread ? 1 : 2; }
    // Waits until the relay holds this many connections: by the threads
    // they run, or in the event-loop mode by the workers' count.
    bool wait_for_connections(int count) const {
        if (!event_loop()) return wait_for_active_threads(BASE_THREADS + count * threads_per_connection());
        return wait_until([count] { return active_event_connections() == count; }, 10000);
    }

    // Points the relay at the origin; call before a client connects.
    static void use_origin(const origin_server& origin) {
        const std::uint16_t port = origin.port();
        restart_server_thread([port] {
            process.proxy_port = port;
            process.host_line = make_host_line("127.0.0.1", port);
        });
    }

    static owned_socket connect_client() { return owned_socket(connect_loopback(process.listen_port)); }
};

// The id in a "Thread %d : ..." message.
std::string thread_of(const std::string& message) {
    const std::size_t start = std::string("Thread ").size();
    return message.substr(start, message.find(' ', start) - start);
}

// Reads in small pieces with short pauses, until the peer closes.
std::string read_slowly(socket_t s) {
    std::string got;
    char chunk[2048];
    for (int reads = 0; reads < 100000; ++reads) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        const int n = socket_receive(s, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
        if (reads % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

TEST_P(relay_test, request_bytes_reach_the_origin_in_the_server_codepage) {
    // A form body: only text types are translated.
    const std::string header =
        "POST /form HTTP/1.0\r\nHost: example.test\r\nContent-Type: text/plain\r\nContent-Length: ";
    const std::string body_koi8 = in_codepage("KOI8-R");
    const std::string body_1251 = in_codepage("CP1251");
    ASSERT_FALSE(body_koi8.empty());
    ASSERT_NE(body_koi8, body_1251);
    origin_server origin(origin_server::replying("HTTP/1.0 204 No Content\r\n\r\n"));
    use_origin(origin);

    owned_socket client = connect_client();
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(send_text(client.get(), header + std::to_string(body_koi8.size()) + "\r\n\r\n" + body_koi8));
    EXPECT_TRUE(receive_to_close(client.get()).closed);
    EXPECT_EQ(origin.received(0), header + std::to_string(body_1251.size()) + "\r\n\r\n" + body_1251);
}

TEST_P(relay_test, with_translate_all_response_bytes_reach_the_client_in_its_codepage) {
    settings.translate_all.store(1);
    const std::string header = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    origin_server origin(origin_server::replying(header + in_codepage("CP1251")));
    use_origin(origin);

    owned_socket client = connect_client();
    ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.0\r\nHost: example.test\r\n\r\n"));
    const received_bytes got = receive_to_close(client.get());
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, header + in_codepage("KOI8-R"));
}

TEST_P(relay_test, close_report_counts_the_bytes_on_the_wire) {
    // Both directions are rewritten on the way, so each count must be taken
    // where the Part says: received before rewriting, sent after it.
    const std::string reply =
        "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n\r\n" + in_codepage("CP1251");
    origin_server origin(origin_server::replying(reply));
    use_origin(origin);
    // The relay listens on a new port once pointed at the origin.
    const std::string request =
        "GET / HTTP/1.0\r\nHost:   localhost:" + std::to_string(process.listen_port) + "   \r\n\r\n";

    owned_socket client = connect_client();
    ASSERT_TRUE(send_text(client.get(), request));
    const received_bytes got = receive_to_close(client.get());
    ASSERT_TRUE(got.closed);
    ASSERT_TRUE(wait_for_log(any_report));

    const std::string at_origin = origin.received(0);
    ASSERT_NE(at_origin.size(), request.size()) << "the Host line was not rewritten";
    ASSERT_NE(got.bytes.size(), reply.size()) << "the charset declaration was not cut";
    const auto report = first_close_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->from_client, static_cast<std::int32_t>(request.size()));
    EXPECT_EQ(report->to_upstream, static_cast<std::int32_t>(at_origin.size()));
    EXPECT_EQ(report->from_upstream, static_cast<std::int32_t>(reply.size()));
    EXPECT_EQ(report->to_client, static_cast<std::int32_t>(got.bytes.size()));
}

TEST_P(relay_test, refused_upstream_logs_three_lines_and_closes_the_client) {
    restart_server_thread([] { process.proxy_port = free_loopback_port(); });

    owned_socket client = connect_client();
    ASSERT_TRUE(client.valid());
    // The event-loop mode connects upstream at the first request byte.
    if (event_loop()) {
        ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.0\r\n\r\n"));
    }
    const received_bytes got = receive_to_close(client.get());
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(is_status_answer(got.bytes, 502)) << got.bytes;
    ASSERT_TRUE(wait_for_log(any_report));

    const auto messages = log_since_mark();
    const int connecting = find_message(messages, "Thread %d : New connection .");
    ASSERT_GE(connecting, 0);
    const std::string thread = thread_of(messages[static_cast<std::size_t>(connecting)]);
    const int refused = find_message(messages, "Thread " + thread + " : Error (111) at connect to proxy .", connecting + 1);
    ASSERT_GT(refused, connecting);
    const int report =
        find_message(messages, "Thread " + thread + " : Connection closed (client: 0->0 proxy: 0->0) .", refused + 1);
    EXPECT_GT(report, refused);
    // Admission counted the connection; a refused one gives its count back.
    EXPECT_TRUE(wait_for_connections(0)) << "the refused connection is still counted";
}

// An upstream host that takes the request and then resets, closes or keeps
// silent past RequestTimeout, before any byte of an answer: the client is
// told with a status page and the connection ends.
TEST_P(relay_test, an_unanswered_request_gets_a_status_page) {
    struct unanswered_case {
        const char* name;
        int ending;  // 0: close, 1: reset, 2: silence
        int status;
    };
    const unanswered_case cases[] = {
        {"the upstream host closes", 0, 502},
        {"the upstream host resets", 1, 502},
        {"the upstream host keeps silent", 2, 504},
    };
    restart_server_thread([] { options.RequestTimeout = 1; });
    for (const unanswered_case& c : cases) {
        SCOPED_TRACE(c.name);
        mark_log_start();
        latched_event release;
        origin_server origin([&](origin_connection& o) {
            if (o.read_request().empty()) return;
            if (c.ending == 1) socket_set_linger(o.socket(), true, 0);
            if (c.ending == 2) release.wait_for_milliseconds(20000);
            o.close();
        });
        use_origin(origin);
        owned_socket client = connect_client();
        ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        const received_bytes got = receive_to_close(client.get());
        release.set();
        EXPECT_TRUE(got.closed);
        EXPECT_TRUE(is_status_answer(got.bytes, c.status)) << got.bytes;
        ASSERT_TRUE(wait_for_log(any_report));
        if (c.status == 504) {
            EXPECT_GE(find_message(log_since_mark(), "Thread %d : Time-out (response) ."), 0);
        }
        EXPECT_TRUE(wait_for_connections(0));
    }
}

// A lenient origin that answers every request it can read on a connection
// and keeps what it received: whatever the relay lets through shows there.
connection_script lenient_origin() {
    return [](origin_connection& o) {
        for (int requests = 0; requests < 16; ++requests) {
            const std::string request = o.read_request();
            if (request.empty()) break;
            if (!o.send_chunks("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) break;
            if (request.find("Connection: close") != std::string::npos) break;
        }
        o.close();
    };
}

// Heads two peers may read differently are refused whole: the client gets
// 400, and nothing of them, nor the request hidden behind them, reaches
// the origin. Heads that only look odd still pass.
TEST_P(relay_test, ambiguous_request_heads_get_400_and_never_reach_the_origin) {
    struct head_case {
        const char* name;
        std::string fields;  // between the request line and the blank line
        const char* reason;  // nullptr: the request is fine
    };
    const std::string nul_field = std::string("X-Note: a") + '\0' + "b\r\n";
    const head_case cases[] = {
        {"blank before the colon", "Transfer-Encoding : chunked\r\n", "blank before a field's colon"},
        {"blank before the colon, with a length", "Content-Length: 40\r\nTransfer-Encoding : chunked\r\n",
         "blank before a field's colon"},
        {"tab before the colon", "Content-Length\t: 4\r\n", "blank before a field's colon"},
        {"length beside coding", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
         "Content-Length with Transfer-Encoding"},
        {"coding beside length", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
         "Content-Length with Transfer-Encoding"},
        {"differing lengths", "Content-Length: 4\r\nContent-Length: 40\r\n", "invalid or differing Content-Length"},
        {"differing lengths in a list", "Content-Length: 4, 40\r\n", "invalid or differing Content-Length"},
        {"signed length", "Content-Length: +4\r\n", "invalid or differing Content-Length"},
        {"last coding not chunked", "Transfer-Encoding: chunked, identity\r\n",
         "Transfer-Encoding not ending in chunked"},
        {"coding gzip alone", "Transfer-Encoding: gzip\r\n", "Transfer-Encoding not ending in chunked"},
        {"folded coding", "X-Note: a\r\n Transfer-Encoding: chunked\r\n", "folded field line"},
        {"folded value", "Transfer-Encoding:\r\n\tchunked\r\n", "folded field line"},
        {"NUL in a field", nul_field, "control byte in a field"},
        {"other control byte", "X-Note: a\x01" "b\r\n", "control byte in a field"},
        {"DEL in a field", "X-Note: a\x7f" "b\r\n", "control byte in a field"},
        {"bare CR", "X-Note: a\rTransfer-Encoding: chunked\r\n", "CR without LF"},
        {"equal lengths", "Content-Length: 4, 4\r\n", nullptr},
        {"tab inside a value", "X-Note: a\tb\r\n", nullptr},
    };
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: example.test\r\n\r\n";
    for (const head_case& c : cases) {
        SCOPED_TRACE(c.name);
        mark_log_start();
        origin_server origin(lenient_origin());
        use_origin(origin);
        owned_socket client = connect_client();
        const std::string request = "POST /form HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n" + c.fields +
                                    "\r\n" + (c.reason != nullptr ? "0\r\n\r\n" + smuggled : std::string("ping"));
        ASSERT_TRUE(send_text(client.get(), request));
        const received_bytes got = receive_to_close(client.get());
        EXPECT_TRUE(got.closed);
        ASSERT_TRUE(wait_for_log(any_report));
        EXPECT_TRUE(wait_for_connections(0));
        const std::string reached = origin.received(0);
        if (c.reason == nullptr) {
            EXPECT_EQ(got.bytes.rfind("HTTP/1.1 200 OK", 0), 0u) << got.bytes;
            EXPECT_NE(reached.find("\r\n\r\nping"), std::string::npos) << reached;
            continue;
        }
        EXPECT_TRUE(is_status_answer(got.bytes, 400)) << got.bytes;
        EXPECT_EQ(reached.find("\r\n\r\n"), std::string::npos) << "a request reached the origin: " << reached;
        EXPECT_EQ(reached.find("smuggled"), std::string::npos) << reached;
        const std::string line = std::string("Thread %d : Bad request (") + c.reason +
                                 ") . Answered 400 Bad Request and closed .";
        const std::vector<std::string> messages = log_since_mark();
        const int first = find_message(messages, line);
        EXPECT_GE(first, 0) << "not logged: " << line;
        EXPECT_EQ(find_message(messages, line, first + 1), -1) << "logged twice";
    }
}

// A refused request that follows an answered one on the same connection
// gets its 400 after the first answer, and the connection ends there.
TEST_P(relay_test, an_ambiguous_second_request_gets_400_after_the_first_answer) {
    origin_server origin(lenient_origin());
    use_origin(origin);
    owned_socket client = connect_client();
    ASSERT_TRUE(send_text(client.get(), "GET /first HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    std::string first;
    ASSERT_TRUE(origin.wait_received(0, 1));
    for (int reads = 0; reads < 100 && first.find("\r\n\r\nok") == std::string::npos; ++reads) {
        char chunk[512];
        const int n = socket_receive(client.get(), chunk, sizeof chunk);
        if (n <= 0) break;
        first.append(chunk, static_cast<std::size_t>(n));
    }
    ASSERT_NE(first.find("\r\n\r\nok"), std::string::npos) << first;
    ASSERT_TRUE(send_text(client.get(), "GET /second HTTP/1.1\r\nHost: example.test\r\nTransfer-Encoding : chunked\r\n"
                                        "\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    const received_bytes got = receive_to_close(client.get());
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(is_status_answer(got.bytes, 400)) << got.bytes;
    EXPECT_TRUE(wait_for_connections(0));
    const std::string reached = origin.received(0);
    EXPECT_EQ(reached.find("/second"), std::string::npos) << reached;
    EXPECT_EQ(reached.find("smuggled"), std::string::npos) << reached;
}

// A request line of 40 KiB of UTF-8 escapes, far more than a block,
// reaches the origin whole, no pair split and translated on its own:
// as it came from a KOI-8 client, converted into CP 1251 from a UTF-8 one.
TEST_P(relay_test, a_40_kib_request_line_of_utf8_escapes_reaches_the_origin_whole) {
    struct line_case {
        codepage_index client_page;
        const char* reaches;  // what each escaped letter becomes
    };
    const line_case cases[] = {{CODEPAGE_KOI8, "%D0%9F"}, {CODEPAGE_UTF8, "%CF"}};
    const std::string fields = " HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n";
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.reaches);
        settings.to_codepage.store(c.client_page);
        std::string escapes;
        std::string converted;
        while (escapes.size() < 40 * 1024) {
            escapes += "%D0%9F";
            converted += c.reaches;
        }
        origin_server origin(lenient_origin());
        use_origin(origin);
        owned_socket client = connect_client();
        ASSERT_TRUE(send_text(client.get(), "GET /?q=" + escapes + fields));
        const received_bytes got = receive_to_close(client.get());
        EXPECT_EQ(got.bytes.rfind("HTTP/1.1 200 OK", 0), 0u) << got.bytes.substr(0, 200);
        EXPECT_EQ(origin.received(0), "GET /?q=" + converted + fields);
        EXPECT_TRUE(wait_for_connections(0));
    }
    settings.to_codepage.store(CODEPAGE_KOI8);
}

// Request heads up to HeadLimit pass whole, however many blocks they
// take; one byte more gets 431, and no complete head reaches the origin.
TEST_P(relay_test, request_heads_up_to_the_head_limit_pass_and_longer_ones_get_431) {
    const std::string start = "GET /page HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\nCookie: c=";
    const std::string end = "\r\n\r\n";
    struct limit_case {
        std::size_t head_size;
        int status;
    };
    const limit_case cases[] = {{3043, 200}, {16000, 200}, {65000, 200}, {65536, 200}, {65537, 431}};
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.head_size);
        mark_log_start();
        origin_server origin(lenient_origin());
        use_origin(origin);
        const std::string head = start + std::string(c.head_size - start.size() - end.size(), 'v') + end;
        owned_socket client = connect_client();
        ASSERT_TRUE(send_text(client.get(), head));
        const received_bytes got = receive_to_close(client.get());
        EXPECT_TRUE(got.closed);
        EXPECT_TRUE(wait_for_connections(0));
        if (c.status == 200) {
            EXPECT_EQ(got.bytes.rfind("HTTP/1.1 200 OK", 0), 0u) << got.bytes.substr(0, 200);
            EXPECT_EQ(origin.received(0), head);
            continue;
        }
        EXPECT_TRUE(is_status_answer(got.bytes, 431)) << got.bytes.substr(0, 200);
        EXPECT_EQ(origin.received(0).find("\r\n\r\n"), std::string::npos) << "a whole head reached the origin";
        // The log is written by its own thread: the line may follow the close.
        EXPECT_TRUE(wait_for_log("Thread %d : Request head over 65536 bytes . Answered 431 Request "
                                 "Header Fields Too Large and closed .",
                                 10000));
    }
}

// Request heads sent in two writes split at each byte around the end of
// the small buffer reach the origin whole on one kept-alive connection,
// the field behind the long one translated into the origin's page.
TEST_P(relay_test, request_heads_split_around_the_small_buffer_reach_the_origin_whole) {
    const std::string start = "GET /page HTTP/1.1\r\nHost: example.test\r\nCookie: c=";
    const std::string cookie(3100 - start.size(), 'v');
    const std::string sent = start + cookie + "\r\nX-Name: " + in_codepage("KOI8-R") + "\r\n\r\n";
    const std::string arrived = start + cookie + "\r\nX-Name: " + in_codepage("CP1251") + "\r\n\r\n";
    const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
    origin_server origin(origin_server::replying(reply, {}, false));
    use_origin(origin);
    owned_socket client = connect_client();
    std::string expected;
    for (std::size_t at = 3030; at <= 3080; at += 2) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(send_text(client.get(), sent.substr(0, at)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(send_text(client.get(), sent.substr(at)));
        ASSERT_EQ(receive_at_least(client.get(), reply.size(), 10000), reply);
        expected += arrived;
    }
    ASSERT_TRUE(origin.wait_received(0, expected.size()));
    EXPECT_TRUE(origin.received(0) == expected) << "a request head arrived changed or misframed";
}

// Response heads are repaired on their way, and one whose length cannot
// be known gets the client a 502 instead of a misframed answer.
TEST_P(relay_test, response_heads_are_repaired_and_unframeable_ones_get_502) {
    struct response_case {
        const char* name;
        std::string reply;
        std::string expected;  // empty: a 502 page
    };
    const std::string status = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    const response_case cases[] = {
        {"blank before the colon", status + "Content-Length : 2\r\n\r\nok", status + "Content-Length: 2\r\n\r\nok"},
        {"length beside coding", status + "Content-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         status + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
        {"differing lengths", status + "Content-Length: 2\r\nContent-Length: 20\r\n\r\nok", ""},
    };
    for (const response_case& c : cases) {
        SCOPED_TRACE(c.name);
        origin_server origin(origin_server::replying(c.reply));
        use_origin(origin);
        owned_socket client = connect_client();
        ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        const received_bytes got = receive_to_close(client.get());
        EXPECT_TRUE(got.closed);
        if (c.expected.empty()) {
            EXPECT_TRUE(is_status_answer(got.bytes, 502)) << got.bytes;
        } else {
            EXPECT_EQ(got.bytes, c.expected);
        }
        EXPECT_TRUE(wait_for_connections(0));
    }
}

// A response with a head of exactly head_size bytes: a long field, and its
// Content-Type (charset windows-1251) before or after it; and what the
// client is to get: the charset gone, the body in KOI8-R.
struct long_head_reply {
    std::string sent;
    std::string expected;
};

long_head_reply long_head_response(std::size_t head_size, bool type_first) {
    const std::string status = "HTTP/1.1 200 OK\r\n";
    const std::string type_sent = "Content-Type: text/html; charset=windows-1251\r\n";
    const std::string type_expected = "Content-Type: text/html\r\n";
    const std::string body = in_codepage("CP1251");
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string name = "X-Long: ";
    const std::size_t fixed = status.size() + type_sent.size() + name.size() + 2 + length.size();
    const std::string field = name + std::string(head_size - fixed, 'v') + "\r\n";
    long_head_reply r;
    r.sent = status + (type_first ? type_sent + field : field + type_sent) + length + body;
    r.expected = status + (type_first ? type_expected + field : field + type_expected) + length + in_codepage("KOI8-R");
    return r;
}

// Answers the requests of a connection in turn, each reply sent in the
// pieces its splits give (none: at once).
connection_script answering_in_turn(std::vector<std::string> replies, std::vector<std::vector<std::size_t>> splits) {
    return [replies, splits](origin_connection& c) {
        for (std::size_t i = 0; i < replies.size(); ++i) {
            if (c.read_request().empty()) return;
            if (!c.send_chunks(replies[i], splits[i], splits[i].empty() ? 0 : 5)) return;
        }
        c.read_request();
    };
}

// Sends one request per expected reply on one kept-alive connection; each
// reply must arrive exactly, framed so that the next one follows it.
void expect_replies_in_turn(socket_t client, const std::vector<std::string>& expected) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("reply " + std::to_string(i));
        ASSERT_TRUE(send_text(client, "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        const std::string got = receive_at_least(client, expected[i].size(), 10000);
        ASSERT_EQ(got.size(), expected[i].size()) << got.substr(0, 300);
        ASSERT_TRUE(got == expected[i]) << "reply differs; its head starts " << got.substr(0, 120);
    }
}

// Response heads up to HeadLimit are framed and analysed whole, the
// Content-Type before or after a long field, and the next response on the
// connection is untouched by them.
TEST_P(relay_test, response_heads_up_to_the_head_limit_are_analysed_whole) {
    std::vector<std::string> replies;
    std::vector<std::string> expected;
    for (const std::size_t size : {3043u, 16000u, 65000u, 65536u}) {
        for (const bool type_first : {true, false}) {
            const long_head_reply r = long_head_response(size, type_first);
            replies.push_back(r.sent);
            expected.push_back(r.expected);
        }
    }
    const long_head_reply short_reply = long_head_response(200, true);
    replies.push_back(short_reply.sent);
    expected.push_back(short_reply.expected);
    origin_server origin(answering_in_turn(replies, std::vector<std::vector<std::size_t>>(replies.size())));
    use_origin(origin);
    owned_socket client = connect_client();
    expect_replies_in_turn(client.get(), expected);
}

// Fields of many short lines, repeated up to most bytes in all.
std::string repeated_lines(const std::string& line, std::size_t most) {
    std::string fields;
    while (fields.size() + line.size() <= most) fields += line;
    return fields;
}

// The shapes of head with very many short lines: each pattern search runs
// over thousands of line starts before it reaches the fields that decide.
struct short_line_shape {
    const char* name;
    std::string line;
};

const short_line_shape short_line_shapes[] = {
    {"cookies", "Set-Cookie: a=b\r\n"},
    {"tiny fields", "X: y\r\n"},
    {"type named inside a line", "Vary: Content-Type\r\n"},
    {"keep-alive inside a line", "X-Note: keep-alive once\r\n"},
    {"empty values", "X:\r\n"},
};

// Content-Type, charset and framing come last, after thousands of short
// lines; the charset is cut and the body translated as with a short head.
long_head_reply short_lines_response(const std::string& line, std::size_t head_most, bool chunked) {
    const std::string status = "HTTP/1.1 200 OK\r\n";
    const std::string type_sent = "Content-Type: text/html; charset=windows-1251\r\n";
    const std::string body = in_codepage("CP1251");
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    const std::string framing = chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                                        : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::string chunk_start = chunked ? std::string(size) + "\r\n" : "";
    const std::string chunk_end = chunked ? "\r\n0\r\n\r\n" : "";
    const std::size_t fixed = status.size() + type_sent.size() + framing.size();
    const std::string fields = repeated_lines(line, head_most - fixed);
    long_head_reply r;
    r.sent = status + fields + type_sent + framing + chunk_start + body + chunk_end;
    r.expected = status + fields + "Content-Type: text/html\r\n" + framing + chunk_start + in_codepage("KOI8-R") +
                 chunk_end;
    return r;
}

// Heads of thousands of short lines, up to HeadLimit, counted or chunked,
// keep their framing and their charset rewrite, and the next response on
// the connection follows untouched.
TEST_P(relay_test, response_heads_of_many_short_lines_are_analysed_whole) {
    std::vector<std::string> replies;
    std::vector<std::string> expected;
    for (const short_line_shape& shape : short_line_shapes) {
        struct head_form {
            std::size_t most;
            bool chunked;
        };
        for (const head_form form : {head_form{34000, false}, head_form{65536, false}, head_form{65536, true}}) {
            const long_head_reply r = short_lines_response(shape.line, form.most, form.chunked);
            replies.push_back(r.sent);
            expected.push_back(r.expected);
        }
    }
    const long_head_reply short_reply = long_head_response(200, true);
    replies.push_back(short_reply.sent);
    expected.push_back(short_reply.expected);
    origin_server origin(answering_in_turn(replies, std::vector<std::vector<std::size_t>>(replies.size())));
    use_origin(origin);
    owned_socket client = connect_client();
    expect_replies_in_turn(client.get(), expected);
}

// Request heads of thousands of short lines, up to HeadLimit, reach the
// origin whole on one kept-alive connection, the field after them
// translated into the origin's page.
TEST_P(relay_test, request_heads_of_many_short_lines_reach_the_origin_whole) {
    const std::string start = "GET /page HTTP/1.1\r\n";
    const std::string end = "Host: example.test\r\nX-Name: ";
    const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
    origin_server origin(origin_server::replying(reply, {}, false));
    use_origin(origin);
    owned_socket client = connect_client();
    std::string expected;
    const short_line_shape request_shapes[] = {
        {"cookies", "Cookie: a=b\r\n"},
        {"tiny fields", "X: y\r\n"},
        {"host named inside a line", "X-Seen: Host: example.test\r\n"},
        {"keep-alive inside a line", "X-Note: keep-alive once\r\n"},
    };
    for (const short_line_shape& shape : request_shapes) {
        SCOPED_TRACE(shape.name);
        const std::string sent_tail = end + in_codepage("KOI8-R") + "\r\n\r\n";
        const std::string fields = repeated_lines(shape.line, 65536 - start.size() - sent_tail.size());
        const std::string sent = start + fields + sent_tail;
        ASSERT_LE(sent.size(), 65536u);
        ASSERT_TRUE(send_text(client.get(), sent));
        ASSERT_EQ(receive_at_least(client.get(), reply.size(), 10000), reply);
        expected += start + fields + end + in_codepage("CP1251") + "\r\n\r\n";
    }
    ASSERT_TRUE(origin.wait_received(0, expected.size()));
    EXPECT_TRUE(origin.received(0) == expected) << "a request head arrived changed or misframed";
}

// A head split in two writes at each byte around the end of the small
// buffer is still found whole; one connection carries every split.
TEST_P(relay_test, response_heads_split_around_the_small_buffer_are_framed_whole) {
    std::vector<std::string> replies;
    std::vector<std::vector<std::size_t>> splits;
    std::vector<std::string> expected;
    for (std::size_t at = 3030; at <= 3080; at += 2) {
        for (const bool type_first : {true, false}) {
            const long_head_reply r = long_head_response(3100, type_first);
            replies.push_back(r.sent);
            splits.push_back({at, r.sent.size()});
            expected.push_back(r.expected);
        }
    }
    origin_server origin(answering_in_turn(replies, splits));
    use_origin(origin);
    owned_socket client = connect_client();
    expect_replies_in_turn(client.get(), expected);
}

// One byte past HeadLimit, ended or not yet: the client gets a 502 page
// and the connection closes.
TEST_P(relay_test, a_response_head_past_the_head_limit_gets_502) {
    const long_head_reply too_long = long_head_response(65537, true);
    const std::string unended = too_long.sent.substr(0, too_long.sent.find("\r\n\r\n")) + "vvvv";
    for (const std::string& reply : {too_long.sent, unended}) {
        SCOPED_TRACE(reply.size());
        mark_log_start();
        origin_server origin(answering_in_turn({reply}, {{}}));
        use_origin(origin);
        owned_socket client = connect_client();
        ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        const received_bytes got = receive_to_close(client.get());
        EXPECT_TRUE(got.closed);
        EXPECT_TRUE(is_status_answer(got.bytes, 502)) << got.bytes.substr(0, 200);
        // The log is written by its own thread: the line may follow the close.
        EXPECT_TRUE(wait_for_log("Thread %d : Response head over 65536 bytes . Answered 502 Bad Gateway and closed .",
                                 10000));
        EXPECT_TRUE(wait_for_connections(0));
    }
}

// A connection is admitted while one more thread fits, and counts all its
// threads once admitted: the fewest MaxThreads lets one client in, in
// either mode, and the next one is turned away.
TEST_P(relay_test, admission_rejects_the_client_that_would_exceed_max_threads) {
    for (const int most : {BASE_THREADS + 1, BASE_THREADS + threads_per_connection()}) {
        SCOPED_TRACE("MaxThreads " + std::to_string(most));
        mark_log_start();
        latched_event release;
        origin_server origin([&release](origin_connection& c) {
            if (c.read_request().empty()) return;
            release.wait_for_milliseconds(10000);
            c.send_chunks("HTTP/1.0 204 No Content\r\n\r\n");
            c.close();
        });
        use_origin(origin);
        restart_server_thread([most] {
            options.MaxThreads = most;
            options.MaxConnections = 1;
        });

        owned_socket first = connect_client();
        ASSERT_TRUE(send_text(first.get(), "GET / HTTP/1.0\r\nHost: example.test\r\n\r\n"));
        ASSERT_TRUE(origin.wait_received(0, 1));
        ASSERT_TRUE(wait_for_connections(1)) << "the first connection is not counted";

        owned_socket second = connect_client();
        ASSERT_TRUE(send_text(second.get(), "GET / HTTP/1.0\r\nHost: example.test\r\n\r\n"));
        const received_bytes refused = receive_to_close(second.get());
        EXPECT_TRUE(refused.closed);
        EXPECT_TRUE(is_status_answer(refused.bytes, 503)) << refused.bytes;
        EXPECT_NE(refused.bytes.find("\r\nRetry-After: "), std::string::npos) << refused.bytes;
        ASSERT_TRUE(wait_for_log(rejected_line));
        const auto messages = log_since_mark();
        const int first_accept = find_message(messages, new_request_line);
        const int second_accept = find_message(messages, new_request_line, first_accept + 1);
        ASSERT_GE(second_accept, 0);
        EXPECT_GT(find_message(messages, rejected_line), second_accept);

        release.set();
        const received_bytes answered = receive_to_close(first.get());
        EXPECT_EQ(answered.bytes, "HTTP/1.0 204 No Content\r\n\r\n");
        ASSERT_TRUE(wait_for_connections(0));
    }
}

// Events are read as they come: the first one reaches the client while the
// stream, which ends only at the close, is still open.
TEST_P(relay_test, an_event_stream_passes_each_event_as_it_comes) {
    latched_event release;
    origin_server origin([&release](origin_connection& c) {
        if (c.read_request().empty()) return;
        c.send_chunks("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: one\n\n");
        release.wait_for_milliseconds(10000);
        c.send_chunks("data: two\n\n");
        c.close();
    });
    use_origin(origin);
    owned_socket client = connect_client();
    ASSERT_TRUE(send_text(client.get(), "GET /events HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    const std::string first = receive_until(client.get(), "data: one\n\n", 5000);
    release.set();
    EXPECT_NE(first.find("data: one\n\n"), std::string::npos) << "the first event waited for the stream's end";
    const received_bytes rest = receive_to_close(client.get());
    EXPECT_NE((first + rest.bytes).find("data: two\n\n"), std::string::npos);
}

TEST_P(relay_test, large_response_through_small_socket_buffers_arrives_whole) {
    restart_server_thread([] {
        options.SendBuffer = 4096;
        options.ReceiveBuffer = 4096;
    });
    std::string payload(256 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + payload;
    origin_server origin(origin_server::replying(reply));
    use_origin(origin);

    owned_socket client(socket_create_tcp());
    socket_set_receive_buffer(client.get(), 4096);
    ASSERT_TRUE(socket_connect_ipv4(client.get(), ipv4_loopback_be(), process.listen_port));
    const std::string request = "GET /big HTTP/1.0\r\nHost: example.test\r\n\r\n";
    ASSERT_TRUE(send_text(client.get(), request));
    // A slow reader keeps the relay's sends to the client blocked part way.
    const std::string got = read_slowly(client.get());
    ASSERT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply) << "bytes were lost, repeated or reordered";
    ASSERT_TRUE(wait_for_log(any_report));
    const auto report = first_close_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->from_upstream, static_cast<std::int32_t>(reply.size()));
    EXPECT_EQ(report->to_client, static_cast<std::int32_t>(reply.size()));
    EXPECT_EQ(report->to_upstream, static_cast<std::int32_t>(request.size()));
}

TEST_P(relay_test, upstream_closing_first_is_reported_before_the_close_report) {
    origin_server origin(origin_server::replying("HTTP/1.0 204 No Content\r\n\r\n"));
    use_origin(origin);

    owned_socket client = connect_client();
    ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.0\r\nHost: example.test\r\n\r\n"));
    EXPECT_EQ(receive_to_close(client.get()).bytes, "HTTP/1.0 204 No Content\r\n\r\n");
    ASSERT_TRUE(wait_for_log(any_report));

    const auto messages = log_since_mark();
    const int closed = find_message(messages, proxy_closed);
    ASSERT_GE(closed, 0);
    EXPECT_GT(find_message(messages, any_report), closed);
    EXPECT_EQ(find_message(messages, client_closed), -1) << "the request side ends without a message";
}

TEST_P(relay_test, client_half_closing_after_its_request_ends_the_connection) {
    // The origin closes without an answer once the relay passed the
    // client's close on: the client is told so, and the connection ends.
    origin_server origin([](origin_connection& c) {
        if (c.read_request().empty()) return;
        c.read_request();
        c.close();
    });
    use_origin(origin);
    const std::string request = "GET / HTTP/1.0\r\nHost: example.test\r\n\r\n";

    owned_socket client = connect_client();
    ASSERT_TRUE(send_text(client.get(), request));
    ASSERT_TRUE(origin.wait_received(0, request.size()));
    ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
    const received_bytes got = receive_to_close(client.get());
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(is_status_answer(got.bytes, 502)) << got.bytes;
    ASSERT_TRUE(wait_for_log(any_report));

    const auto messages = log_since_mark();
    const int closed = find_message(messages, client_closed);
    ASSERT_GE(closed, 0);
    EXPECT_GT(find_message(messages, any_report), closed);
    EXPECT_EQ(find_message(messages, proxy_closed), -1) << "the response side ends without a message";
    const auto report = first_close_report();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->from_client, static_cast<std::int32_t>(request.size()));
    EXPECT_EQ(report->to_upstream, static_cast<std::int32_t>(request.size()));
    EXPECT_EQ(report->from_upstream, 0);
    EXPECT_EQ(report->to_client, 0);
}

TEST_P(relay_test, codepage_declared_by_a_response_translates_the_next_request) {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=iso-8859-5\r\nContent-Length: 2\r\n\r\nok";
    origin_server origin(origin_server::replying(reply, {}, false));
    use_origin(origin);
    const auto request = [](const std::string& text) {
        return "POST /form HTTP/1.1\r\nHost: example.test\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " + std::to_string(text.size()) +
               "\r\n\r\n" + text;
    };

    owned_socket client = connect_client();
    ASSERT_TRUE(send_text(client.get(), request(in_codepage("KOI8-R"))));
    const std::string first_answer = receive_until(client.get(), "\r\n\r\nok", 10000);
    ASSERT_NE(first_answer.find("\r\n\r\nok"), std::string::npos) << first_answer;
    ASSERT_TRUE(send_text(client.get(), request(in_codepage("KOI8-R"))));

    const std::string expected = request(in_codepage("CP1251")) + request(in_codepage("ISO-8859-5"));
    EXPECT_TRUE(origin.wait_received(0, expected.size()));
    EXPECT_EQ(origin.received(0), expected);
}

TEST_P(relay_test, client_half_closing_after_its_request_still_gets_the_response) {
    // The origin answers only once it has read the end of the client's
    // sending side: the relay must pass that end on and keep relaying.
    const std::string body = in_codepage("CP1251");
    origin_server origin([&body](origin_connection& c) {
        if (c.read_request().empty()) return;
        if (!c.read_request(10000).empty()) return;
        c.send_chunks("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=windows-1251\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
        c.close();
    });
    use_origin(origin);

    owned_socket client = connect_client();
    ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    ASSERT_EQ(shutdown(client.get(), SHUT_WR), 0);
    const received_bytes got = receive_to_close(client.get());
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.bytes, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + in_codepage("KOI8-R"));
    ASSERT_TRUE(wait_for_log(any_report));
    EXPECT_GE(find_message(log_since_mark(), client_closed), 0);
}

TEST_P(relay_test, connect_makes_a_tunnel_for_binary_in_both_directions) {
    std::string payload;
    for (int i = 0; i < 20000; ++i) payload.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
    payload += "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n%E0" + in_codepage("CP1251");
    // The origin plays an HTTP proxy: it accepts the CONNECT, then echoes
    // what comes through the tunnel.
    origin_server origin([&payload](origin_connection& c) {
        if (c.read_request().empty()) return;
        c.send_chunks("HTTP/1.1 200 Connection established\r\n\r\n");
        const std::string echoed = c.read_bytes(payload.size());
        c.send_chunks(echoed, {1000});
        c.close();
    });
    use_origin(origin);
    const std::string connect = "CONNECT secure.test:443 HTTP/1.1\r\nHost: secure.test:443\r\n\r\n";

    owned_socket client = connect_client();
    ASSERT_TRUE(send_text(client.get(), connect));
    const std::string established = receive_until(client.get(), "\r\n\r\n", 10000);
    ASSERT_EQ(established, "HTTP/1.1 200 Connection established\r\n\r\n");
    ASSERT_TRUE(send_text(client.get(), payload));
    const received_bytes got = receive_to_close(client.get());
    EXPECT_TRUE(got.bytes == payload) << "tunnel bytes were changed";
    ASSERT_TRUE(origin.wait_received(0, connect.size() + payload.size()));
    EXPECT_TRUE(origin.received(0) == connect + payload) << "tunnel bytes were changed on the way up";
}

// The relay tests of the in-place path, where every length is kept.
class in_place_relay_test : public relay_test {
protected:
    void SetUp() override {
        relay_test::SetUp();
        restart_server_thread([] { options.LosslessSingleByte = 0; });
    }
    void TearDown() override {
        relay_test::TearDown();
        restart_server_thread([] { options.LosslessSingleByte = option_values{}.LosslessSingleByte; });
    }
};

TEST_P(in_place_relay_test, head_and_chunked_responses_on_one_connection_each_end_in_time) {
    const std::string body = in_codepage("CP1251");
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    const std::string head_reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: 5000\r\n\r\n";
    const std::string chunked_reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    origin_server origin([&](origin_connection& c) {
        if (c.read_request().empty()) return;
        c.send_chunks(head_reply);
        if (c.read_request().empty()) return;
        c.send_chunks(chunked_reply, {7});
        c.read_request();
    });
    use_origin(origin);

    owned_socket client = connect_client();
    ASSERT_TRUE(send_text(client.get(), "HEAD / HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    EXPECT_EQ(receive_until(client.get(), "\r\n\r\n", 10000),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n");
    ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"));
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 std::string(size) + "\r\n" + in_codepage("KOI8-R") + "\r\n0\r\n\r\n";
    EXPECT_EQ(receive_until(client.get(), "\r\n0\r\n\r\n", 10000), expected);
}

// Two pipelined answers the origin sends at once, the first longer than a
// head's receive: the second arrives with the first's body and must not
// wait for the socket to turn readable again. Translated in place, each
// keeps its length.
TEST_P(in_place_relay_test, answers_that_arrive_together_each_reach_the_client) {
    std::string body;
    while (body.size() < 4000) body += in_codepage("CP1251");
    std::string translated;
    while (translated.size() < 4000) translated += in_codepage("KOI8-R");
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    origin_server origin([&](origin_connection& c) {
        if (c.read_request().empty() || c.read_request().empty()) return;
        c.send_chunks(reply + reply);
        c.read_request();
    });
    use_origin(origin);

    owned_socket client = connect_client();
    const std::string request = "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n";
    ASSERT_TRUE(send_text(client.get(), request + request));
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(translated.size()) + "\r\n\r\n" + translated;
    EXPECT_EQ(receive_at_least(client.get(), 2 * expected.size(), 10000), expected + expected);
}

struct held_case {
    const char* name;
    std::string reply;  // sent at once, then the origin closes
};

// The upstream host closes while the response side still holds bytes; all
// of them must reach the client before the relay ends.
class held_data_test : public relay_test {};

TEST_P(held_data_test, bytes_held_when_the_upstream_closes_reach_the_client) {
    const held_case cases[] = {
        {"unfinished header", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX-Cut: here"},
        {"two kept-alive responses",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nfirst"
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nsecond"},
    };
    for (const held_case& c : cases) {
        SCOPED_TRACE(c.name);
        mark_log_start();
        origin_server origin([&c](origin_connection& o) {
            if (o.read_request().empty()) return;
            o.send_chunks(c.reply);
            o.close();
        });
        use_origin(origin);

        owned_socket client = connect_client();
        ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        const received_bytes got = receive_to_close(client.get());
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.bytes, c.reply);
        EXPECT_TRUE(wait_for_log(proxy_closed));
        EXPECT_TRUE(wait_for_connections(0));
    }
}

// A UTF-8 client reading a CP 1251 page gets it converted, so the relay
// frames the response itself: the connection must end as soon as the
// response is over or the upstream host has broken it off, in every mode.
class converted_end_test : public relay_test {
protected:
    void SetUp() override {
        relay_test::SetUp();
        settings.to_codepage.store(CODEPAGE_UTF8);
    }
    void TearDown() override {
        settings.to_codepage.store(CODEPAGE_KOI8);
        relay_test::TearDown();
    }
};

const std::string cp1251_head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n";

TEST_P(converted_end_test, a_client_that_is_not_persistent_is_released_after_its_page) {
    const std::string body = in_codepage("CP1251");
    latched_event release;
    // A persistent upstream connection: the origin keeps it open.
    origin_server origin([&](origin_connection& o) {
        if (o.read_request().empty()) return;
        o.send_chunks(cp1251_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        release.wait_for_milliseconds(20000);
        o.close();
    });
    use_origin(origin);
    owned_socket client = connect_client();
    ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.0\r\nConnection: keep-alive\r\nHost: example.test\r\n\r\n"));
    const received_bytes got = receive_to_close(client.get());
    release.set();
    EXPECT_TRUE(got.closed) << "the client was held after its response";
    EXPECT_NE(got.bytes.find(PANGRAM), std::string::npos) << got.bytes;
}

// A head longer than the small buffer still leaves room for the converted
// body behind it: each response is converted whole, the long field kept,
// and the connection goes on to the next one.
TEST_P(converted_end_test, responses_with_long_heads_are_converted_whole) {
    const std::string body = in_codepage("CP1251");
    std::vector<std::string> replies;
    std::vector<std::string> fields;
    for (const std::size_t size : {200u, 16000u, 65000u}) {
        const std::string field = "X-Long: " + std::string(size, 'v') + "\r\n";
        fields.push_back(field);
        replies.push_back("HTTP/1.1 200 OK\r\n" + field + "Content-Type: text/html; charset=windows-1251\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    origin_server origin(answering_in_turn(replies, std::vector<std::vector<std::size_t>>(replies.size())));
    use_origin(origin);
    owned_socket client = connect_client();
    for (std::size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(fields[i].size());
        ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        const std::string got = receive_until(client.get(), "\r\n0\r\n\r\n", 10000);
        const std::size_t head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << got.substr(0, 200);
        EXPECT_NE(got.substr(0, head_end + 2).find("\r\n" + fields[i]), std::string::npos);
        EXPECT_NE(got.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << got.substr(0, 100);
        EXPECT_NE(got.find(PANGRAM, head_end), std::string::npos) << got.substr(head_end);
    }
}

// The page gzip-coded, as a site sends it.
std::string gzip_coded(const std::string& text) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(text.size() + 128, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return result == Z_STREAM_END ? out : std::string();
}

// A gzip body that ends at the close, cut short: the client must not take
// it for whole, so it gets no last chunk.
TEST_P(converted_end_test, a_close_delimited_gzip_body_cut_short_ends_without_a_last_chunk) {
    std::string page;
    for (int i = 0; i < 40; ++i) page += in_codepage("CP1251") + std::to_string(i);
    const std::string coded = gzip_coded(page);
    ASSERT_GT(coded.size(), 64u);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole" : "cut short");
        const std::string sent = whole ? coded : coded.substr(0, coded.size() - 12);
        origin_server origin([&](origin_connection& o) {
            if (o.read_request().empty()) return;
            o.send_chunks(cp1251_head + "Content-Encoding: gzip\r\nConnection: close\r\n\r\n" + sent);
            o.close();
        });
        use_origin(origin);
        owned_socket client = connect_client();
        ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        const received_bytes got = receive_to_close(client.get());
        EXPECT_TRUE(got.closed);
        const bool last_chunk = got.bytes.size() >= 5 && got.bytes.compare(got.bytes.size() - 5, 5, "0\r\n\r\n") == 0;
        EXPECT_EQ(last_chunk, whole) << got.bytes.substr(0, 200);
        EXPECT_TRUE(wait_for_connections(0));
    }
}

// A CP 1251 page with a link of UTF-8 escapes and one of CP 1251 escapes,
// read by a KOI-8 client with curl, in place and gzip-coded: following
// the link, curl's request reaches the origin with the link's own bytes.
TEST_P(relay_test, a_followed_link_reaches_the_origin_with_the_bytes_the_page_gave) {
    if (!command_exists("curl")) {
        if (tools_required()) FAIL() << "curl is not installed";
        GTEST_SKIP() << "curl is not installed";
    }
    const std::string link = "/s?q=%D0%B1%D1%8E%D0%B4%D0%B6%D0%B5%D1%82&w=%E1%B8";
    const std::string page = iconv_convert("<html><body><p>Поиск</p><a href=\"", "UTF-8", "CP1251") + link +
                             "\">" + in_codepage("CP1251") + "</a></body></html>";
    for (const bool gzip : {false, true}) {
        SCOPED_TRACE(gzip ? "gzip" : "in place");
        const std::string body = gzip ? gzip_coded(page) : page;
        const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n") +
                                 (gzip ? "Content-Encoding: gzip\r\n" : "") + "Content-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        origin_server origin([&](origin_connection& o) {
            const std::string request = o.read_request();
            if (request.empty()) return;
            o.send_chunks(request.rfind("GET /page ", 0) == 0 ? head + body
                                                              : "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
            o.close();
        });
        use_origin(origin);
        const std::string relay = "http://127.0.0.1:" + std::to_string(process.listen_port);
        const command_result read = run_shell("curl -s --compressed " + shell_quoted(relay + "/page"), ".");
        ASSERT_EQ(read.status, 0) << read.errors;
        const std::size_t start = read.output.find("href=\"");
        ASSERT_NE(start, std::string::npos) << read.output;
        const std::size_t end = read.output.find('"', start + 6);
        ASSERT_NE(end, std::string::npos) << read.output;
        const std::string followed = read.output.substr(start + 6, end - start - 6);
        const command_result follow = run_shell("curl -s -o /dev/null " + shell_quoted(relay + followed), ".");
        ASSERT_EQ(follow.status, 0) << follow.errors;
        ASSERT_TRUE(origin.wait_connections(2));
        const std::string reached = origin.received(1);
        EXPECT_EQ(reached.substr(0, reached.find("\r\n")), "GET " + link + " HTTP/1.1") << "the page gave " << followed;
        EXPECT_TRUE(wait_for_connections(0));
    }
}

TEST_P(converted_end_test, an_upstream_that_breaks_off_the_body_releases_the_client) {
    const std::string body = in_codepage("CP1251");
    struct broken_case {
        const char* name;
        std::string reply;
        bool reset;  // the upstream host resets instead of closing
    };
    const broken_case cases[] = {
        {"a short Content-Length body", cp1251_head + "Content-Length: 4000\r\n\r\n" + body, false},
        {"a bad chunk size", cp1251_head + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + body.substr(0, 16) + "\r\nzz\r\n",
         false},
        {"an upstream killed mid-body", cp1251_head + "Content-Length: 4000\r\n\r\n" + body, true},
    };
    for (const broken_case& c : cases) {
        SCOPED_TRACE(c.name);
        latched_event release;
        origin_server origin([&](origin_connection& o) {
            if (o.read_request().empty()) return;
            o.send_chunks(c.reply);
            if (c.reset) socket_set_linger(o.socket(), true, 0);
            o.close();
        });
        use_origin(origin);
        owned_socket client = connect_client();
        ASSERT_TRUE(send_text(client.get(), "GET / HTTP/1.1\r\nHost: example.test\r\n\r\n"));
        const received_bytes got = receive_to_close(client.get());
        EXPECT_TRUE(got.closed) << "the client was held after the upstream host ended";
        EXPECT_EQ(got.bytes.find("\r\n0\r\n\r\n"), std::string::npos) << "a broken body ended as a whole one";
        EXPECT_TRUE(wait_for_connections(0));
    }
}

// A text response whose upstream host sends slowly: its head and first
// text must not wait for the declaration search window to fill.
// Its pages are translated in place, so every length and chunk is kept.
class slow_text_test : public relay_test {
protected:
    void SetUp() override {
        relay_test::SetUp();
        restart_server_thread([] { options.LosslessSingleByte = 0; });
    }
    void TearDown() override {
        settings.meta_cut_mode.store(0);
        settings.to_codepage.store(CODEPAGE_KOI8);
        relay_test::TearDown();
        restart_server_thread([] { options.LosslessSingleByte = option_values{}.LosslessSingleByte; });
    }
};

struct slow_text_case {
    const char* name;
    const char* head;  // the response head, up to its blank line
    bool counted;      // a Content-Length follows in the head
};

// The origin sends the head with the first body byte, waits until the test
// has seen both reach the client (or gives up), then sends the rest a byte
// at a time and closes.
connection_script slow_body_script(std::string first, std::string rest, latched_event& seen) {
    return [first, rest, &seen](origin_connection& c) {
        if (c.read_request().empty()) return;
        c.send_chunks(first);
        seen.wait_for_milliseconds(10000);
        c.send_chunks(rest, std::vector<std::size_t>(rest.size(), 1), 1);
        c.close();
    };
}

std::string body_of(const std::string& response) {
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

TEST_P(slow_text_test, the_head_and_first_byte_of_a_slowly_sent_text_arrive_before_the_rest_is_sent) {
    const std::string body = "Hi " + iconv_convert("Привет", "UTF-8", "CP1251") + " <b>ok</b>\n";
    const std::string translated = "Hi " + iconv_convert("Привет", "UTF-8", "KOI8-R") + " <b>ok</b>\n";
    ASSERT_EQ(body.size(), 20u);
    const slow_text_case cases[] = {
        {"counted text/html", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", true},
        {"close-delimited text/plain", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n", false},
        {"text/event-stream", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", false},
    };
    for (const slow_text_case& t : cases) {
        SCOPED_TRACE(t.name);
        std::string head = t.head;
        if (t.counted) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        head += "\r\n";
        latched_event seen;
        origin_server origin(slow_body_script(head + body.substr(0, 1), body.substr(1), seen));
        use_origin(origin);
        owned_socket client = connect_client();
        ASSERT_TRUE(send_text(client.get(), "GET /slow HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n"));
        const std::string early = receive_until(client.get(), "\r\n\r\nH", 5000);
        seen.set();
        EXPECT_EQ(early.rfind("HTTP/1.", 0), 0u) << "no status line before the rest of the body was sent";
        EXPECT_NE(early.find("\r\n\r\nH"), std::string::npos) << "the first text waited for the rest";
        const received_bytes rest = receive_to_close(client.get());
        EXPECT_EQ(body_of(early + rest.bytes), translated);
        EXPECT_TRUE(wait_for_connections(0));
    }
}

struct late_declaration_case {
    const char* name;
    int meta_cut_mode;
    bool counted;
    std::string declaration;  // what the client gets in place of the META tag
    int client_page = CODEPAGE_KOI8;
    std::size_t first = 100;  // body bytes sent with the head, before the pause
};

// The page's declaration comes long after its head and first text have
// left: it is still rewritten, and the text behind it is read in the page
// it names. A body whose length the client already has keeps that length;
// one the relay converts and frames itself need not.
TEST_P(slow_text_test, a_declaration_in_the_300th_byte_of_a_slowly_sent_page_is_still_rewritten) {
    const std::string meta = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-5\">";
    const std::string start = "<html><head><title>" + std::string(281, 'x');
    const std::string tail = "</title>" + meta + "</head><body>";
    const std::string text = iconv_convert("Ёжик в тумане", "UTF-8", "ISO-8859-5");
    const std::string body = start + tail + text + "</body></html>\n";
    const std::string renamed = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\">";
    const late_declaration_case cases[] = {
        {"renamed, counted", 1, true, "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r    \">"},
        {"renamed, up to the close", 1, false, renamed},
        {"cut, counted", 0, true, std::string(meta.size(), ' ')},
        {"cut, up to the close", 0, false, ""},
        {"renamed, counted, converted to UTF-8", 1, true,
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">", CODEPAGE_UTF8},
        {"renamed, counted, the pause inside the tag", 1, true,
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r    \">", CODEPAGE_KOI8, 320},
    };
    ASSERT_EQ(start.size() + std::string("</title>").size(), 308u);
    for (const late_declaration_case& t : cases) {
        SCOPED_TRACE(t.name);
        settings.meta_cut_mode.store(t.meta_cut_mode);
        settings.to_codepage.store(t.client_page);
        std::string head = t.counted ? "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n"
                                     : "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
        latched_event seen;
        origin_server origin(slow_body_script(head + body.substr(0, t.first), body.substr(t.first), seen));
        use_origin(origin);
        owned_socket client = connect_client();
        // An HTTP/1.0 client: a converted body reaches it unchunked, up to the close.
        ASSERT_TRUE(send_text(client.get(), "GET /page HTTP/1.0\r\nHost: example.test\r\n\r\n"));
        const std::string early = receive_until(client.get(), start.substr(0, 100), 5000);
        seen.set();
        ASSERT_NE(early.find(start.substr(0, 100)), std::string::npos) << "the first text waited for the declaration";
        const received_bytes rest = receive_to_close(client.get());
        const std::string got = early + rest.bytes;
        const std::string expected = start + "</title>" + t.declaration + "</head><body>" +
                                     (t.client_page == CODEPAGE_UTF8 ? std::string("Ёжик в тумане")
                                                                     : iconv_convert("Ёжик в тумане", "UTF-8", "KOI8-R")) +
                                     "</body></html>\n";
        EXPECT_EQ(body_of(got), expected);
        if (t.counted && t.client_page != CODEPAGE_UTF8) {
            EXPECT_NE(got.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        }
        EXPECT_TRUE(wait_for_connections(0));
    }
}

// A chunked body, cut into chunks of the given sizes (the rest in one
// more), with its last chunk.
std::string chunked_body(const std::string& data, const std::vector<std::size_t>& sizes) {
    std::string framed;
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t size = i < sizes.size() ? std::min(sizes[i], data.size() - at) : data.size() - at;
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        framed += line + data.substr(at, size) + "\r\n";
        at += size;
    }
    return framed + "0\r\n\r\n";
}

// The chunk data of a chunked body and each chunk's size, as the client
// reads them; false when the framing does not hold together.
bool read_chunked(const std::string& body, std::string& data, std::vector<std::size_t>& sizes) {
    std::size_t at = 0;
    for (;;) {
        const std::size_t line_end = body.find("\r\n", at);
        if (line_end == std::string::npos) return false;
        const std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0) return body.compare(at, std::string::npos, "\r\n") == 0;
        if (body.size() < at + size + 2 || body.compare(at + size, 2, "\r\n") != 0) return false;
        data += body.substr(at, size);
        sizes.push_back(size);
        at += size + 2;
    }
}

struct late_chunked_case {
    const char* name;
    int meta_cut_mode;
    std::string declaration;  // what the client gets in place of the META tag
    std::size_t first;        // bytes of the framed body sent with the head, before the pause
    int client_page = CODEPAGE_KOI8;
};

// The same late declaration in a chunked body translated in place: the
// size lines have left, so the tag, read across its chunks, keeps its
// length, and every chunk reaches the client with the size it was sent with.
// A body converted to UTF-8 is read through its chunks the same way.
TEST_P(slow_text_test, a_late_declaration_split_across_chunks_is_rewritten_and_every_chunk_keeps_its_size) {
    const std::string meta = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-5\">";
    const std::string start = "<html><head><title>" + std::string(281, 'x') + "</title>";
    const std::string text = iconv_convert("Ёжик в тумане", "UTF-8", "ISO-8859-5");
    const std::string data = start + meta + "</head><body>" + text + "</body></html>\n";
    // Chunk boundaries at 90, 320 (inside the tag's start) and 350 (inside its charset).
    const std::vector<std::size_t> sizes = {90, 230, 30, 9};
    const std::string framed = chunked_body(data, sizes);
    const std::size_t tag_in_framing = framed.find("<meta");
    ASSERT_NE(tag_in_framing, std::string::npos);
    const late_chunked_case cases[] = {
        {"renamed", 1, "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r    \">", 100},
        {"cut", 0, std::string(meta.size(), ' '), 100},
        {"renamed, the pause inside the tag", 1,
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r    \">", tag_in_framing + 3},
        {"renamed, the pause inside a size line", 1,
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r    \">", 95},
        {"renamed, converted to UTF-8", 1,
         "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8     \">", 100, CODEPAGE_UTF8},
    };
    for (const late_chunked_case& t : cases) {
        SCOPED_TRACE(t.name);
        settings.meta_cut_mode.store(t.meta_cut_mode);
        settings.to_codepage.store(t.client_page);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
        latched_event seen;
        origin_server origin(slow_body_script(head + framed.substr(0, t.first), framed.substr(t.first), seen));
        use_origin(origin);
        owned_socket client = connect_client();
        ASSERT_TRUE(send_text(client.get(), "GET /page HTTP/1.1\r\nHost: example.test\r\nConnection: close\r\n\r\n"));
        const std::string early = receive_until(client.get(), start.substr(0, 60), 5000);
        seen.set();
        ASSERT_NE(early.find(start.substr(0, 60)), std::string::npos) << "the first text waited for the declaration";
        const received_bytes rest = receive_to_close(client.get());
        std::string got;
        std::vector<std::size_t> got_sizes;
        ASSERT_TRUE(read_chunked(body_of(early + rest.bytes), got, got_sizes)) << early + rest.bytes;
        const bool converted = t.client_page == CODEPAGE_UTF8;
        const std::string expected =
            start + t.declaration + "</head><body>" +
            (converted ? std::string("Ёжик в тумане") : iconv_convert("Ёжик в тумане", "UTF-8", "KOI8-R")) +
            "</body></html>\n";
        EXPECT_EQ(got, expected);
        // A converted body is framed anew by the relay; one translated in place keeps the upstream's chunks.
        std::vector<std::size_t> sent_sizes;
        std::string sent_data;
        ASSERT_TRUE(read_chunked(framed, sent_data, sent_sizes));
        if (!converted) {
            EXPECT_EQ(got_sizes, sent_sizes);
        }
        EXPECT_TRUE(wait_for_connections(0));
    }
}

// One answer on a kept-alive connection, read by its Content-Length:
// the head and the body; empty when the connection ended before it.
std::pair<std::string, std::string> receive_answer(socket_t s) {
    std::string got;
    char piece[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (int reads = 0; reads < 10000; ++reads) {
        if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
            head_end += 4;
            const std::size_t field = got.find("Content-Length: ");
            if (field == std::string::npos || field > head_end) return {};
            length = std::stoul(got.substr(field + 16));
        }
        if (head_end != std::string::npos && got.size() >= head_end + length) {
            return {got.substr(0, head_end), got.substr(head_end)};
        }
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return {};
        const int n = socket_receive(s, piece, sizeof piece);
        if (n <= 0) return {};
        got.append(piece, static_cast<std::size_t>(n));
    }
    return {};
}

// Sockets of this machine connected or connecting to the loopback port,
// from the kernel's table: an upstream connect shows there the moment it
// is started, before the origin accepts it. Closed ones still waiting out
// their close are left out.
constexpr unsigned TCP_STATE_ESTABLISHED = 1;
constexpr unsigned TCP_STATE_SYN_SENT = 2;

int connections_to_port(std::uint16_t port) {
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return -1;
    char line[512];
    int count = 0;
    std::fgets(line, sizeof line, table);  // the column names
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned remote_port = 0;
        unsigned state = 0;
        if (std::sscanf(line, " %*d: %*8x:%*x %*8x:%x %x", &remote_port, &state) == 2 && remote_port == port &&
            (state == TCP_STATE_ESTABLISHED || state == TCP_STATE_SYN_SENT)) {
            ++count;
        }
    }
    std::fclose(table);
    return count;
}

// Kept-alive clients that have each been served pages and now wait for
// their next request: each page arrives whole and translated, and in the
// event-loop mode the idle connections hold no buffer block at all, so the
// workers' pools have every block back while the connections stay open.
TEST_P(relay_test, kept_alive_connections_serve_pages_and_then_idle_without_blocks) {
    constexpr int CLIENTS = 48;
    constexpr int PAGES_PER_CLIENT = 3;
    std::string page_utf8;
    // Longer than a small block, so that the bodies move in large ones.
    while (page_utf8.size() < 9000) page_utf8 += PANGRAM;
    const std::string body_1251 = iconv_convert(page_utf8, "UTF-8", "CP1251");
    const std::string body_koi8 = iconv_convert(page_utf8, "UTF-8", "KOI8-R");
    ASSERT_GT(body_1251.size(), static_cast<std::size_t>(STREAM_DATA_SIZE));
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body_1251.size()) + "\r\n\r\n" + body_1251;
    origin_server origin(origin_server::replying(reply, {}, false));
    use_origin(origin);

    std::vector<owned_socket> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(connect_client());
        ASSERT_TRUE(clients.back().valid());
    }
    ASSERT_TRUE(wait_for_connections(CLIENTS));
    // The workers took every client in; none has sent a byte, so none has
    // an upstream connection yet: one descriptor per idle client.
    if (event_loop()) {
        EXPECT_EQ(connections_to_port(origin.port()), 0);
    }
    // The connections take turns, so that a block one gave back may serve the next.
    for (int round = 0; round < PAGES_PER_CLIENT; ++round) {
        for (int i = 0; i < CLIENTS; ++i) {
            SCOPED_TRACE("client " + std::to_string(i) + ", page " + std::to_string(round));
            const socket_t s = clients[static_cast<std::size_t>(i)].get();
            ASSERT_TRUE(send_text(s, "GET /page HTTP/1.1\r\nHost: example.test\r\n\r\n"));
            const auto [head, body] = receive_answer(s);
            ASSERT_FALSE(head.empty()) << "no whole answer";
            EXPECT_TRUE(body == body_koi8) << "the page arrived changed";
        }
    }
    ASSERT_TRUE(wait_for_connections(CLIENTS));
    if (event_loop()) {
        EXPECT_TRUE(wait_until([] { return event_blocks_held() == 0; }, 10000))
            << event_blocks_held() << " blocks still held by idle connections";
        EXPECT_EQ(active_event_connections(), CLIENTS) << "the idle connections stay open";
    }
    clients.clear();
}

INSTANTIATE_TEST_SUITE_P(modes, relay_test,
                         ::testing::Values(relay_mode::two_threads, relay_mode::one_thread, relay_mode::event_loop),
                         mode_name);
INSTANTIATE_TEST_SUITE_P(modes, in_place_relay_test,
                         ::testing::Values(relay_mode::two_threads, relay_mode::one_thread, relay_mode::event_loop),
                         mode_name);
INSTANTIATE_TEST_SUITE_P(modes, held_data_test,
                         ::testing::Values(relay_mode::two_threads, relay_mode::one_thread, relay_mode::event_loop),
                         mode_name);

INSTANTIATE_TEST_SUITE_P(modes, converted_end_test,
                         ::testing::Values(relay_mode::two_threads, relay_mode::one_thread, relay_mode::event_loop),
                         mode_name);

INSTANTIATE_TEST_SUITE_P(modes, slow_text_test,
                         ::testing::Values(relay_mode::two_threads, relay_mode::one_thread, relay_mode::event_loop),
                         mode_name);

}  // namespace
