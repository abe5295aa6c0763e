// The real program started with a configuration file, as a user starts it.
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int WAIT_MS = 15000;
const std::string BODY_UTF8 = "Данные: ёжик в тумане";

// The body is in CP1251 under a type that is not text, so whether it gets converted hangs on
// AllTranslate. No length is sent: the body ends when the connection closes.
std::string binary_response() {
    const std::string body = iconv_convert(BODY_UTF8, "UTF-8", "CP1251");
    return "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body;
}

// Returns the body alone. The texts in angle brackets stand for a failure and cannot equal the
// expected body, so a failed comparison shows which step went wrong.
std::string fetch_body(std::uint16_t port) {
    owned_socket client(connect_loopback(port));
    if (!client.valid()) return "<no connection>";
    send_text(client.get(), "GET /file HTTP/1.0\r\n\r\n");
    const std::string all = receive_until_close(client.get(), WAIT_MS);
    const std::size_t end = all.find("\r\n\r\n");
    // Skips the four bytes of the blank line that ends the header.
    return end == std::string::npos ? "<no header end>" : all.substr(end + 4);
}

struct run_case {
    const char* all_translate;
    // The code set the client should receive: the one named by ToCharset when everything is
    // translated, the origin's own when not.
    const char* expected_code_set;
};

class config_run : public ::testing::TestWithParam<run_case> {};

TEST_P(config_run, options_from_the_file_are_in_force) {
    origin_server origin(origin_server::replying(binary_response()));
    const std::uint16_t port = free_loopback_port();
    const std::string work_dir = make_work_dir();
    // The lines differ on purpose: equals sign, colon or plain space as separator, a leading tab,
    // an upper-case keyword and comments after a semicolon. Each must take effect for the checks
    // below to pass.
    write_file(work_dir + "/valtro.conf", "; relay for the test\n"
                                          "Port = " + std::to_string(port) + "\n"
                                          "ProxyPort: " + std::to_string(origin.port()) + "\n"
                                          "Proxy 127.0.0.1\n"
                                          "\tLog = valtro.log ; beside the program\n"
                                          "ToCharset = 866\n"
                                          "AllTranslate = " + GetParam().all_translate + "\n"
                                          "UNATTENDED = yes\n");
    valtro_process relay({"valtro.conf"}, work_dir);
    // The relay starts in a process of its own, so a fetch before it listens would be refused.
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();

    EXPECT_EQ(fetch_body(port), iconv_convert(BODY_UTF8, "UTF-8", GetParam().expected_code_set));
    EXPECT_EQ(origin.connections(), 1u);
    // Polled, because the log may reach the file later than the answer reaches the client.
    ASSERT_TRUE(wait_until(
        [&] { return relay.file_text("valtro.log").find("\tMain thread : Server and log threads started .\n") !=
                     std::string::npos; },
        WAIT_MS));
    // Unattended: no screen at all.
    EXPECT_EQ(relay.output_text(), "");

    // A stop by signal must show twice: in the exit status, and as signal 15, SIGTERM's number, in
    // the log.
    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
    EXPECT_NE(relay.file_text("valtro.log").find("\tMain thread : Exit (signal 15) .\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(all_translate, config_run,
                         ::testing::Values(run_case{"yes", "CP866"}, run_case{"off", "CP1251"}),
                         [](const ::testing::TestParamInfo<run_case>& info) { return std::string(info.param.all_translate); });

TEST(config_run_errors, a_faulty_line_is_reported_with_its_number) {
    struct faulty_case {
        const char* text;
        const char* message;
    };
    const faulty_case cases[] = {
        {"Port 8081\n# fine so far\nAnsi = maybe\n",
         "Error in config file valtro.conf (line 3) : Ansi 'maybe' is not a boolean (yes, no, on, off, true, false, 1 "
         "or 0) .\n"},
        {"Port 8081\nLackingCharacters = stand-in\n",
         "Error in config file valtro.conf (line 2) : LackingCharacters 'stand-in' is not one of entity, standin or ? "
         ".\n"},
        {"Port 8081\nColour = red\r\nport 8082\nToCharset windows-1215 ; the client\n",
         "Error in config file valtro.conf (line 2) : 'Colour = red' is no keyword line .\n"
         "Error in config file valtro.conf (line 3) : Port is set a second time .\n"
         "Error in config file valtro.conf (line 4) : ToCharset 'windows-1215' is not a code page (0, 1251, 8859, 866, "
         "1, 65001 or a charset name) .\n"},
        // Fewer threads than the program's own and one for a connection.
        {"Port 8081\nMaxThreads 0\n",
         "Error in config file valtro.conf (line 2) : MaxThreads '0' is not a whole number of at least 4 .\n"},
        {"MaxThreads = -5\n",
         "Error in config file valtro.conf (line 1) : MaxThreads '-5' is not a whole number of at least 4 .\n"},
        {"Port 8081\nOneThread on\nMaxThreads 3\n",
         "Error in config file valtro.conf (line 3) : MaxThreads '3' is not a whole number of at least 4 .\n"},
    };
    for (const faulty_case& c : cases) {
        const std::string work_dir = make_work_dir();
        write_file(work_dir + "/valtro.conf", c.text);
        valtro_process relay({"valtro.conf"}, work_dir);
        EXPECT_EQ(relay.wait_exit(WAIT_MS), 1) << c.text;
        EXPECT_EQ(relay.error_text(), c.message) << c.text;
    }
}

// A file that cannot be opened ends the program with the same status as a faulty one, but with a
// message that names no line.
TEST(config_run_errors, a_missing_file_cannot_be_opened) {
    valtro_process relay({"no-such.conf"});
    EXPECT_EQ(relay.wait_exit(WAIT_MS), 1);
    EXPECT_EQ(relay.error_text(), "Can't open config file\n");
}

}  // namespace
