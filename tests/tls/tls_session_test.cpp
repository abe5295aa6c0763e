// The TLS client layer against a real server (openssl s_server with a
// throwaway authority's certificates) and against peers that break the
// handshake, all on loopback ports. Handshakes and waiting reads run on the
// relay's own kind of thread, with the stack a connection has.
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>

#include "platform/thread.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/scripted_tls_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/throwaway_pki.h"
#include "tests/support/valtro_process.h"
#include "tests/support/tls_peer.h"
#include "tls/tls_client.h"

namespace {

constexpr int timeout_ms = 10000;

const throwaway_pki& pki() {
    static const throwaway_pki made = make_throwaway_pki();
    return made;
}

struct relay_job {
    std::function<void()> body;
    latched_event finished;
};

void run_job(void* argument) {
    auto& job = *static_cast<relay_job*>(argument);
    job.body();
    job.finished.set();
}

// False when the body did not finish in time; the socket is then shut down
// so that a blocked call returns, and the body is waited for.
bool on_relay_thread(std::function<void()> body, socket_t wake) {
    relay_job job{std::move(body), {}};
    if (!start_thread(run_job, &job)) return false;
    if (job.finished.wait_for_milliseconds(timeout_ms)) return true;
    socket_shutdown_both(wake);
    job.finished.wait();
    return false;
}

struct client {
    owned_socket socket;
    tls_context_ptr context;
    tls_session_ptr session;
    tls_reason why;  // of a context or session that could not be made
};

client connect_client(std::uint16_t port, const tls_client_options& options, const std::string& name = "localhost") {
    client c;
    c.socket.reset(connect_loopback(port));
    c.context = tls_context_create(options, c.why);
    if (c.socket.valid() && c.context) c.session = tls_session_create(*c.context, c.socket.get(), name, c.why);
    return c;
}

bool shake_hands(client& c) {
    bool done = false;
    if (!c.session) return false;
    const bool finished = on_relay_thread([&] { done = tls_handshake(*c.session); }, c.socket.get());
    return finished && done;
}

tls_client_options trusting_the_ca() { return {true, pki().ca_file}; }

struct read_outcome {
    std::string text;
    int status = TLS_OK;  // what ended the reading: TLS_CLOSED, TLS_FAILED, or TLS_OK at the marker
    int wants_write = 0;  // reads that wanted to write first
};

// Reads with the non-blocking form, waiting on the socket for what each
// read wants, until the marker arrived, the session ended or time ran out.
read_outcome read_until_marker(client& c, const std::string& marker) {
    read_outcome o;
    char buffer[512];
    while (o.text.find(marker) == std::string::npos) {
        const tls_result r = tls_read_now(*c.session, buffer, sizeof buffer);
        if (r.status == TLS_OK) {
            o.text.append(buffer, static_cast<std::size_t>(r.count));
            continue;
        }
        if (r.status != TLS_WANT_READ && r.status != TLS_WANT_WRITE) {
            o.status = r.status;
            return o;
        }
        if (r.status == TLS_WANT_WRITE) ++o.wants_write;
        pollfd p{c.socket.get(), static_cast<short>(r.status == TLS_WANT_READ ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            o.status = TLS_FAILED;
            return o;
        }
    }
    return o;
}

bool write_whole(client& c, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const int n = tls_write(*c.session, text.data() + done, static_cast<int>(text.size() - done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class TlsClient : public ::testing::Test {
protected:
    void SetUp() override {
        if (!command_exists("openssl")) {
            if (tools_required()) FAIL() << "openssl is not installed";
            GTEST_SKIP() << "openssl is not installed";
        }
        ASSERT_TRUE(pki().error.empty()) << pki().error;
    }
};

TEST_F(TlsClient, ShakesHandsAndCarriesBytesBothWaysWithTheCaGiven) {
    tls_peer peer(pki().localhost_cert, pki().localhost_key);
    ASSERT_TRUE(peer.ready());
    client c = connect_client(peer.port(), trusting_the_ca());
    ASSERT_TRUE(shake_hands(c)) << tls_failure(*c.session);
    EXPECT_STREQ(tls_failure(*c.session), "");

    ASSERT_TRUE(write_whole(c, "hello from the client\n"));
    EXPECT_TRUE(wait_until([&] { return peer.output().find("hello from the client\n") != std::string::npos; },
                           timeout_ms));
    ASSERT_TRUE(peer.type("hello from the server\n"));
    const read_outcome got = read_until_marker(c, "hello from the server\n");
    EXPECT_EQ(got.status, TLS_OK) << tls_failure(*c.session);
    EXPECT_EQ(got.text, "hello from the server\n");
}

TEST_F(TlsClient, ANonBlockingReadWithNothingSentWantsToReadAtOnce) {
    tls_peer peer(pki().localhost_cert, pki().localhost_key);
    ASSERT_TRUE(peer.ready());
    client c = connect_client(peer.port(), trusting_the_ca());
    ASSERT_TRUE(shake_hands(c)) << tls_failure(*c.session);
    char buffer[64];
    // A TLS 1.3 server sends session tickets after the handshake; they are
    // taken in and no application byte is reported.
    tls_result r = tls_read_now(*c.session, buffer, sizeof buffer);
    EXPECT_EQ(r.status, TLS_WANT_READ);
    EXPECT_EQ(r.count, 0);
    sleep_milliseconds(100);
    r = tls_read_now(*c.session, buffer, sizeof buffer);
    EXPECT_EQ(r.status, TLS_WANT_READ);
}

// A relay thread that serves both directions must not block on a readable
// socket that brought no data: after a TLS 1.3 handshake it brings the
// server's session tickets, and the server then waits for a request.
TEST_F(TlsClient, ReadingWhatArrivedNeverWaitsForMore) {
    tls_peer peer(pki().localhost_cert, pki().localhost_key, {"-tls1_3"});
    ASSERT_TRUE(peer.ready());
    client c = connect_client(peer.port(), trusting_the_ca());
    ASSERT_TRUE(shake_hands(c)) << tls_failure(*c.session);
    pollfd p{c.socket.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, timeout_ms), 1) << "no session tickets came";
    char buffer[64];
    int result = 0;
    ASSERT_TRUE(on_relay_thread([&] { result = tls_read_arrived(*c.session, buffer, sizeof buffer); }, c.socket.get()))
        << "the read waited for data that was never sent";
    EXPECT_EQ(result, TLS_NOTHING_YET);

    ASSERT_TRUE(peer.type("now data\n"));
    std::string got;
    while (got.find('\n') == std::string::npos) {
        ASSERT_EQ(poll(&p, 1, timeout_ms), 1);
        const int n = tls_read_arrived(*c.session, buffer, sizeof buffer);
        ASSERT_NE(n, -1) << tls_failure(*c.session);
        if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "now data\n");
}

TEST_F(TlsClient, BytesTheSessionHoldsAreReportedAndReadWithoutTheSocket) {
    tls_peer peer(pki().localhost_cert, pki().localhost_key);
    ASSERT_TRUE(peer.ready());
    client c = connect_client(peer.port(), trusting_the_ca());
    ASSERT_TRUE(shake_hands(c)) << tls_failure(*c.session);
    const std::string line = std::string(6000, 'x') + "\n";
    ASSERT_TRUE(peer.type(line));

    const read_outcome first = read_until_marker(c, "x");
    ASSERT_EQ(first.status, TLS_OK) << tls_failure(*c.session);
    std::string text = first.text;
    ASSERT_LT(text.size(), line.size()) << "one small read took the whole record";
    EXPECT_EQ(tls_pending(*c.session), static_cast<int>(line.size() - text.size()));
    char buffer[100];
    while (tls_pending(*c.session) > 0) {
        const tls_result r = tls_read_now(*c.session, buffer, sizeof buffer);
        ASSERT_EQ(r.status, TLS_OK) << "held bytes needed the socket";
        text.append(buffer, static_cast<std::size_t>(r.count));
    }
    EXPECT_EQ(text, line);
}

// Serving a file (-WWW), the server ends its answer, which has no length,
// with a close-notify; its console command "Q" closes without one.
TEST_F(TlsClient, ACloseNotifyIsTheEndOfTheDataAndNoFailure) {
    write_file(pki().dir + "/page.txt", "the whole page\n");
    tls_peer peer(pki().localhost_cert, pki().localhost_key, {"-WWW"}, pki().dir);
    ASSERT_TRUE(peer.ready());
    client c = connect_client(peer.port(), trusting_the_ca());
    ASSERT_TRUE(shake_hands(c)) << tls_failure(*c.session);
    ASSERT_TRUE(write_whole(c, "GET /page.txt HTTP/1.0\r\n\r\n"));
    const read_outcome got = read_until_marker(c, "the whole page\n");
    ASSERT_EQ(got.status, TLS_OK) << tls_failure(*c.session);

    int result = -2;
    char buffer[64];
    ASSERT_TRUE(on_relay_thread([&] { result = tls_read(*c.session, buffer, sizeof buffer); }, c.socket.get()));
    EXPECT_EQ(result, 0) << tls_failure(*c.session);
    EXPECT_STREQ(tls_failure(*c.session), "");
    EXPECT_EQ(tls_read_now(*c.session, buffer, sizeof buffer).status, TLS_CLOSED);
    // Once is all it sends, however often it is asked.
    tls_close(*c.session);
    tls_close(*c.session);
}

TEST_F(TlsClient, AClosedConnectionWithoutCloseNotifyIsAFailureWithItsReason) {
    tls_peer peer(pki().localhost_cert, pki().localhost_key);
    ASSERT_TRUE(peer.ready());
    client c = connect_client(peer.port(), trusting_the_ca());
    ASSERT_TRUE(shake_hands(c)) << tls_failure(*c.session);
    ASSERT_TRUE(peer.type("cut short\n"));
    ASSERT_EQ(read_until_marker(c, "cut short\n").status, TLS_OK);
    ASSERT_TRUE(peer.type("Q\n"));

    int result = -2;
    char buffer[64];
    ASSERT_TRUE(on_relay_thread([&] { result = tls_read(*c.session, buffer, sizeof buffer); }, c.socket.get()));
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(tls_failure(*c.session), "connection closed without close-notify");
    // A broken session refuses further use and sends nothing at its close.
    EXPECT_EQ(tls_read_now(*c.session, buffer, sizeof buffer).status, TLS_FAILED);
    EXPECT_EQ(tls_pending(*c.session), 0);
    tls_close(*c.session);
}

// A TLS 1.2 renegotiation and a TLS 1.3 key update that asks for one in
// return both arrive while the client only reads: the reads carry them
// through, and the session goes on in both directions.
struct mid_stream_handshake {
    const char* name;
    const char* protocol;  // s_server option
    const char* command;   // typed at the server
};

class TlsMidStream : public TlsClient, public ::testing::WithParamInterface<mid_stream_handshake> {};

TEST_P(TlsMidStream, ReadsCarryTheServersHandshakeThrough) {
    tls_peer peer(pki().localhost_cert, pki().localhost_key, {GetParam().protocol});
    ASSERT_TRUE(peer.ready());
    client c = connect_client(peer.port(), trusting_the_ca());
    ASSERT_TRUE(shake_hands(c)) << tls_failure(*c.session);
    ASSERT_TRUE(peer.type("before\n"));
    ASSERT_EQ(read_until_marker(c, "before\n").status, TLS_OK);

    ASSERT_TRUE(peer.type(GetParam().command));
    // The server acts on the command only once its handshake messages left.
    sleep_milliseconds(200);
    ASSERT_TRUE(peer.type("after\n"));
    const read_outcome got = read_until_marker(c, "after\n");
    EXPECT_EQ(got.status, TLS_OK) << tls_failure(*c.session);
    EXPECT_EQ(got.text, "after\n");
    ASSERT_TRUE(write_whole(c, "still talking\n"));
    EXPECT_TRUE(
        wait_until([&] { return peer.output().find("still talking\n") != std::string::npos; }, timeout_ms));
}

INSTANTIATE_TEST_SUITE_P(Handshakes, TlsMidStream,
                         ::testing::Values(mid_stream_handshake{"renegotiation", "-tls1_2", "r\n"},
                                           mid_stream_handshake{"key_update_requested", "-tls1_3", "K\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct refusal {
    const char* name;
    std::string throwaway_pki::*cert;
    bool ca_given;
    const char* reason;
};

class TlsRefusal : public TlsClient, public ::testing::WithParamInterface<refusal> {};

TEST_P(TlsRefusal, TheHandshakeFailsWithTheCertificatesFault) {
    tls_peer peer(pki().*GetParam().cert, pki().localhost_key);
    ASSERT_TRUE(peer.ready());
    client c = connect_client(peer.port(), GetParam().ca_given ? trusting_the_ca() : tls_client_options{});
    ASSERT_TRUE(c.session) << c.why.text;
    EXPECT_FALSE(shake_hands(c));
    EXPECT_STREQ(tls_failure(*c.session), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRefusal,
    ::testing::Values(
        refusal{"system_store_without_the_ca", &throwaway_pki::localhost_cert, false,
                "unable to get local issuer certificate"},
        refusal{"certificate_for_another_name", &throwaway_pki::other_cert, true, "hostname mismatch"},
        refusal{"expired_certificate", &throwaway_pki::expired_cert, true, "certificate has expired"},
        refusal{"self_signed_certificate", &throwaway_pki::self_signed_cert, true, "self-signed certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

class TlsWithoutVerification : public TlsClient, public ::testing::WithParamInterface<refusal> {};

TEST_P(TlsWithoutVerification, AnyCertificateIsAccepted) {
    tls_peer peer(pki().*GetParam().cert, pki().localhost_key);
    ASSERT_TRUE(peer.ready());
    client c = connect_client(peer.port(), tls_client_options{false, {}});
    ASSERT_TRUE(shake_hands(c)) << tls_failure(*c.session);
    ASSERT_TRUE(peer.type("unchecked\n"));
    EXPECT_EQ(read_until_marker(c, "unchecked\n").text, "unchecked\n");
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsWithoutVerification,
                         ::testing::Values(refusal{"another_name", &throwaway_pki::other_cert, false, ""},
                                           refusal{"expired", &throwaway_pki::expired_cert, false, ""},
                                           refusal{"self_signed", &throwaway_pki::self_signed_cert, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Peers that are no TLS server: each reads the client's hello first.
struct broken_peer {
    const char* name;
    connection_script script;
    const char* reason;
};

class TlsBrokenPeer : public TlsClient, public ::testing::WithParamInterface<broken_peer> {};

TEST_P(TlsBrokenPeer, TheHandshakeFailsWithItsReason) {
    origin_server peer(GetParam().script);
    client c = connect_client(peer.port(), trusting_the_ca());
    ASSERT_TRUE(c.session) << c.why.text;
    EXPECT_FALSE(shake_hands(c));
    EXPECT_STREQ(tls_failure(*c.session), GetParam().reason);
    EXPECT_TRUE(peer.wait_received(0, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, TlsBrokenPeer,
    ::testing::Values(broken_peer{"garbage_instead_of_a_handshake",
                                  [](origin_connection& o) {
                                      o.read_bytes(1);
                                      o.send_chunks("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
                                      o.read_bytes(1, 2000);
                                  },
                                  "wrong version number"},
                      broken_peer{"close_in_the_middle_of_the_handshake",
                                  [](origin_connection& o) {
                                      o.read_bytes(1);
                                      // The start of a server hello record, then nothing.
                                      o.send_chunks(std::string("\x16\x03\x03\x00\x40\x02\x00", 7));
                                      o.close();
                                  },
                                  "connection closed during handshake"},
                      broken_peer{"close_before_any_answer",
                                  [](origin_connection& o) {
                                      o.read_bytes(1);
                                      o.close();
                                  },
                                  "connection closed during handshake"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsClient, AContextWithAnUnreadableCaFileIsNotMade) {
    tls_reason why;
    const tls_context_ptr context = tls_context_create({true, pki().dir + "/missing.pem"}, why);
    EXPECT_FALSE(context);
    EXPECT_EQ(std::string(why.text).rfind("cannot load CA file", 0), 0U) << why.text;
    EXPECT_LT(std::string(why.text).size(), static_cast<std::size_t>(TLS_REASON_SIZE));
}

TEST_F(TlsClient, AVerifyingSessionNeedsANameToCheck) {
    tls_reason why;
    const tls_context_ptr context = tls_context_create(trusting_the_ca(), why);
    ASSERT_TRUE(context) << why.text;
    owned_socket s(socket_create_tcp());
    EXPECT_FALSE(tls_session_create(*context, s.get(), "", why));
    EXPECT_STREQ(why.text, "no server name to check");
}

}  // namespace

namespace {

// The non-blocking calls against a site of the test's own that starts a
// handshake in the middle of the session at a moment the test chooses.
struct held_site {
    std::atomic<int> step{0};  // how far the test lets the site's script go
    std::string got;           // what the site read

    void wait_for_step(int n) const {
        for (int i = 0; i < timeout_ms / 10 && step < n; ++i) sleep_milliseconds(10);
    }
};

// Writes with the non-blocking form until the socket is full.
int fill_the_socket(client& c, const std::string& block) {
    for (;;) {
        const tls_result r = tls_write_now(*c.session, block.data(), static_cast<int>(block.size()));
        if (r.status != TLS_OK) return r.status;
    }
}

bool wait_on_socket(client& c, int status) {
    pollfd p{c.socket.get(), static_cast<short>(status == TLS_WANT_READ ? POLLIN : POLLOUT), 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// OpenSSL takes the key update in while a write waits with part of a
// record out, and answers it with the next write that starts afresh: the
// read never has to write, and the relay's later writes carry the answer.
TEST_F(TlsClient, AKeyUpdateTakenInWhileAWriteWaitsIsAnsweredByALaterWrite) {
    held_site site;
    const std::string block(16384, 'k');
    scripted_tls_server server(
        pki().localhost_cert, pki().localhost_key, TLS1_3_VERSION,
        [&](scripted_tls_connection& s) {
            // Behind the session tickets, so the client has taken them in
            // once it has read this.
            if (!s.write("hello\n")) return;
            site.wait_for_step(1);
            if (!s.request_key_update()) return;
            site.wait_for_step(2);
            s.read_until(site.got, "end\n");
        },
        8192);
    client c = connect_client(server.port(), trusting_the_ca());
    ASSERT_TRUE(shake_hands(c)) << tls_failure(*c.session);
    ASSERT_EQ(read_until_marker(c, "hello\n").status, TLS_OK) << tls_failure(*c.session);
    ASSERT_EQ(fill_the_socket(c, block), TLS_WANT_WRITE) << tls_failure(*c.session);
    site.step = 1;
    ASSERT_TRUE(wait_on_socket(c, TLS_WANT_READ));
    char buffer[64];
    EXPECT_EQ(tls_read_now(*c.session, buffer, sizeof buffer).status, TLS_WANT_READ) << tls_failure(*c.session);
    site.step = 2;
    // The waiting write goes on with the same bytes, then two more writes.
    ASSERT_TRUE(write_whole(c, block)) << tls_failure(*c.session);
    ASSERT_TRUE(write_whole(c, "after the update, ")) << tls_failure(*c.session);
    ASSERT_TRUE(write_whole(c, "end\n")) << tls_failure(*c.session);
    ASSERT_TRUE(server.wait_done(timeout_ms));
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(server.received().key_updates.load(), 1);
    EXPECT_NE(site.got.find("kafter the update, end\n"), std::string::npos);
}

TEST_F(TlsClient, AWriteDuringARenegotiationWantsToReadTheServersAnswer) {
    held_site site;
    scripted_tls_server server(pki().localhost_cert, pki().localhost_key, TLS1_2_VERSION,
                               [&](scripted_tls_connection& s) {
                                   if (!s.renegotiate()) return;
                                   site.wait_for_step(1);
                                   s.read_until(site.got, "written\n");
                               });
    client c = connect_client(server.port(), trusting_the_ca());
    ASSERT_TRUE(shake_hands(c)) << tls_failure(*c.session);
    // The hello request comes; the read answers it and waits for the rest.
    ASSERT_TRUE(wait_on_socket(c, TLS_WANT_READ));
    char buffer[64];
    EXPECT_EQ(tls_read_now(*c.session, buffer, sizeof buffer).status, TLS_WANT_READ) << tls_failure(*c.session);
    const std::string text = "written\n";
    tls_result w = tls_write_now(*c.session, text.data(), static_cast<int>(text.size()));
    EXPECT_EQ(w.status, TLS_WANT_READ) << tls_failure(*c.session);
    site.step = 1;
    while (w.status == TLS_WANT_READ || w.status == TLS_WANT_WRITE) {
        ASSERT_TRUE(wait_on_socket(c, w.status));
        w = tls_write_now(*c.session, text.data(), static_cast<int>(text.size()));
    }
    EXPECT_EQ(w.status, TLS_OK) << tls_failure(*c.session);
    EXPECT_EQ(w.count, static_cast<int>(text.size()));
    ASSERT_TRUE(server.wait_done(timeout_ms));
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(server.received().client_hellos.load(), 2);
    EXPECT_EQ(site.got, text);
}

// Many servers close at once, without a close-notify of their own, when
// they read the client's: once the client has said it is done, that is the
// end of the session, not a failure.
TEST_F(TlsClient, AServerThatClosesWithoutCloseNotifyAfterTheClientsEndsTheSessionInOrder) {
    std::string got;
    scripted_tls_server server(pki().localhost_cert, pki().localhost_key, TLS1_3_VERSION,
                               [&](scripted_tls_connection& s) { s.read_until(got, "never comes"); });
    client c = connect_client(server.port(), trusting_the_ca());
    ASSERT_TRUE(shake_hands(c)) << tls_failure(*c.session);
    ASSERT_TRUE(write_whole(c, "done\n"));
    tls_close(*c.session);
    ASSERT_TRUE(server.wait_done(timeout_ms));
    EXPECT_EQ(got, "done\n");
    int result = -2;
    char buffer[64];
    ASSERT_TRUE(on_relay_thread([&] { result = tls_read(*c.session, buffer, sizeof buffer); }, c.socket.get()));
    EXPECT_EQ(result, 0) << tls_failure(*c.session);
    EXPECT_STREQ(tls_failure(*c.session), "");
}

}  // namespace
