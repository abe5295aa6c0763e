// Handshakes in the middle of a session while the relay writes a large
// request body to the site, in both relay modes: the site (a TLS server of
// the test's own) stops reading until the relay's writes wait, then asks
// for a key update in return (TLS 1.3), or renegotiates (TLS 1.2). The
// relay's read then wants to write, and its write wants to read; the body
// must arrive whole and the answer come back.
#include <gtest/gtest.h>
#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/program_run.h"
#include "tests/support/scripted_tls_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/throwaway_pki.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int timeout_ms = 30000;
constexpr std::size_t BODY_SIZE = 4 << 20;
// What the site reads before its handshake, and its socket's receive
// buffer: small, so that the relay's sends soon wait.
constexpr std::size_t READ_BEFORE = 256 << 10;
constexpr int SITE_RECEIVE_BUFFER = 8192;

const throwaway_pki& pki() {
    static const throwaway_pki made = make_throwaway_pki();
    return made;
}

const std::string& upload_body() {
    static const std::string body = [] {
        std::string text;
        char line[32];
        for (int i = 0; text.size() < BODY_SIZE; ++i) {
            std::snprintf(line, sizeof line, "%07d upload line\n", i);
            text += line;
        }
        text.resize(BODY_SIZE);
        return text;
    }();
    return body;
}

std::size_t content_length(const std::string& head) {
    const std::size_t at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

// The verdict on the body goes back as the answer.
void answer(scripted_tls_connection& c, const std::string& body) {
    const std::string verdict = body == upload_body() ? "intact" : "damaged (" + std::to_string(body.size()) + ")";
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(verdict.size()) +
            "\r\nConnection: close\r\n\r\n" + verdict);
    c.close_notify();
}

struct handshake_kind {
    const char* name;
    int version;
    bool (scripted_tls_connection::*start)();
};

// Reads the head and the first part of the body, lets the relay's sends
// pile up, starts the handshake, and reads on.
tls_script upload_script(const handshake_kind& kind) {
    return [kind](scripted_tls_connection& c) {
        std::string got;
        if (!c.read_until(got, "\r\n\r\n")) return;
        const std::size_t head_end = got.find("\r\n\r\n") + 4;
        const std::size_t length = content_length(got.substr(0, head_end));
        std::string body = got.substr(head_end);
        if (length != BODY_SIZE || !c.read_more(body, READ_BEFORE - std::min(body.size(), READ_BEFORE))) {
            c.fail("no upload of the expected length came");
            return;
        }
        // Setting the scene, not measuring: the relay's writes now wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!(c.*kind.start)()) return;
        if (!c.read_more(body, length - body.size())) return;
        answer(c, body);
    };
}

struct upload_case {
    const char* mode;  // a configuration line
    handshake_kind kind;
};

class MidSessionHandshake : public ::testing::TestWithParam<upload_case> {
protected:
    void SetUp() override {
        if (!command_exists("openssl") || !command_exists("curl")) {
            if (tools_required()) FAIL() << "openssl or curl is not installed";
            GTEST_SKIP() << "openssl or curl is not installed";
        }
        ASSERT_TRUE(pki().error.empty()) << pki().error;
    }
};

TEST_P(MidSessionHandshake, ALargeUploadArrivesWholeAndItsAnswerComesBack) {
    const handshake_kind& kind = GetParam().kind;
    scripted_tls_server site(pki().localhost_cert, pki().localhost_key, kind.version, upload_script(kind),
                             SITE_RECEIVE_BUFFER);
    const std::string dir = make_work_dir();
    const std::uint16_t port = free_loopback_port();
    write_file(dir + "/valtro.cfg", "Port " + std::to_string(port) + "\nProxy localhost\nProxyPort " +
                                        std::to_string(site.port()) + "\nLog valtro.log\nProxyTls on\nProxyCaFile " +
                                        pki().ca_file + "\nSendBuffer 16384\n" + GetParam().mode + "\n");
    write_file(dir + "/body.bin", upload_body());
    valtro_process relay({"valtro.cfg"}, dir);
    ASSERT_TRUE(wait_for_listener(port, timeout_ms)) << relay.error_text();

    const program_result curl = run_program(
        {"curl", "-s", "--http1.1", "--max-time", "30", "-H", "Content-Type: application/octet-stream", "-H", "Expect:",
         "--data-binary", "@" + dir + "/body.bin", "http://127.0.0.1:" + std::to_string(port) + "/upload"},
        timeout_ms + 5000);
    EXPECT_TRUE(site.wait_done(timeout_ms));
    const std::string log = relay.file_text("valtro.log");
    EXPECT_EQ(curl.output, "intact") << site.failure() << "\n" << log;
    EXPECT_EQ(site.failure(), "") << log;
    if (kind.version == TLS1_3_VERSION) {
        EXPECT_GE(site.received().key_updates.load(), 1) << "the relay did not update its keys in return";
    } else {
        EXPECT_GE(site.received().client_hellos.load(), 2) << "no renegotiation took place";
    }
    EXPECT_EQ(log.find("TLS problem"), std::string::npos) << log;
    relay.send_signal(SIGTERM);
    relay.wait_exit(timeout_ms);
}

const handshake_kind key_update{"key_update_requested", TLS1_3_VERSION, &scripted_tls_connection::request_key_update};
const handshake_kind renegotiation{"renegotiation", TLS1_2_VERSION, &scripted_tls_connection::renegotiate};

INSTANTIATE_TEST_SUITE_P(Uploads, MidSessionHandshake,
                         ::testing::Values(upload_case{"OneThread on", key_update},
                                           upload_case{"OneThread off", key_update},
                                           upload_case{"Workers 2", key_update},
                                           upload_case{"OneThread on", renegotiation},
                                           upload_case{"OneThread off", renegotiation},
                                           upload_case{"Workers 2", renegotiation}),
                         [](const auto& info) {
                             const std::string mode = info.param.mode;
                             const char* suffix = mode == "OneThread on"    ? "_OneThread"
                                                  : mode == "Workers 2" ? "_Workers"
                                                                        : "_TwoThreads";
                             return std::string(info.param.kind.name) + suffix;
                         });

}  // namespace
