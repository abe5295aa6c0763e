// The real program with options by name and with values that are not
// allowed: each is reported with the keyword, the value and what is
// allowed, and the program ends with status 1 before it serves anything.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/valtro_process.h"

namespace {

// Starts the built program as a child process and compares its exit status and output streams with
// exact expected text. One table of bad values feeds three routes: a configuration file, the same
// file under the check flags, and one command line option per run. Further tests pass a Cyrillic
// page from a local origin through a running relay and compare the bytes the client receives,
// which shows which code pages took effect. The last test gives the relay a port that is already
// held. The constant is the limit in milliseconds for each wait on a process, listener, reply or
// log line.
constexpr int WAIT_MS = 15000;

// One row serves both the file and the command line tests, so it holds only what the two reports
// share; each test adds its own prefix.
struct bad_value {
    const char* keyword;
    // Goes into the file and the option unquoted. In the file it is followed by " ; wrong", so a
    // value containing a semicolon would be cut short there.
    const char* value;
    // The report from the keyword onwards, without the "Error in ..." prefix and without the line
    // end. It is compared character for character, including the blank before the final full stop.
    const char* message;
};

// Every keyword whose values are checked, with one value it does not take.
const bad_value bad_values[] = {
    {"Port", "http", "Port 'http' is not a port (1 to 65535) ."},
    {"ProxyPort", "0", "ProxyPort '0' is not a port (1 to 65535) ."},
    {"Proxy", "1.2.3",
     "Proxy '1.2.3' is not an address (a host name, a dotted IPv4 address or an IPv6 one in brackets) ."},
    {"AllTranslate", "maybe", "AllTranslate 'maybe' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"HexTranslate", "nonsense", "HexTranslate 'nonsense' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"FromCharset", "1250", "FromCharset '1250' is not a code page (0, 1251, 8859, 866, 1, 65001 or a charset name) ."},
    {"ToCharset", "windows-1215",
     "ToCharset 'windows-1215' is not a code page (0, 1251, 8859, 866, 1, 65001 or a charset name) ."},
    {"Order", "5", "Order '5' is not a whole number from 0 to 4 ."},
    {"ReplaceMime", "4", "ReplaceMime '4' is not a whole number from -1 to 3 ."},
    {"ReplaceMeta", "-2", "ReplaceMeta '-2' is not a whole number from -1 to 2 ."},
    {"Ansi", "monday", "Ansi 'monday' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"Unattended", "2", "Unattended '2' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"SendBuffer", "64k", "SendBuffer '64k' is not a whole number of at least -1 ."},
    {"ReceiveBuffer", "-5", "ReceiveBuffer '-5' is not a whole number of at least -1 ."},
    {"Linger", "none", "Linger 'none' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"LingerTime", "65536", "LingerTime '65536' is not a whole number from 0 to 65535 ."},
    {"MaxThreads", "0", "MaxThreads '0' is not a whole number of at least 4 ."},
    {"InputQueue", "100000", "InputQueue '100000' is not a whole number from 1 to 65535 ."},
    {"OneThread", "yes please", "OneThread 'yes please' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"CutAlive", "10", "CutAlive '10' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"FastDetectHeader", "onn", "FastDetectHeader 'onn' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"HostIp", "300.1.1.1",
     "HostIp '300.1.1.1' is not an address (a host name, a dotted IPv4 address or an IPv6 one in brackets) ."},
    {"ReplaceHost", "2", "ReplaceHost '2' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"MultiHomed", "rule", "MultiHomed 'rule' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"ProxyTls", "sure", "ProxyTls 'sure' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"ProxyTlsVerify", "nope", "ProxyTlsVerify 'nope' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"RequestTimeout", "30s", "RequestTimeout '30s' is not a whole number of at least 0 ."},
    {"IdleTimeout", "-1", "IdleTimeout '-1' is not a whole number of at least 0 ."},
    {"LackingCharacters", "stand-in", "LackingCharacters 'stand-in' is not one of entity, standin or ? ."},
    {"ShutdownTimeout", "soon", "ShutdownTimeout 'soon' is not a whole number of at least 0 ."},
    {"StatusPort", "65536", "StatusPort '65536' is not a whole number from 0 to 65535 ."},
    {"StatusAddress", "1.2.3.4.5",
     "StatusAddress '1.2.3.4.5' is not an address (a host name, a dotted IPv4 address or an IPv6 one in brackets) ."},
    {"LogLevel", "debug", "LogLevel 'debug' is not one of all, connections or errors ."},
    {"Workers", "many", "Workers 'many' is not a whole number of at least 0 or auto ."},
    {"MaxConnections", "0", "MaxConnections '0' is not a whole number of at least 1 ."},
    {"MaxPerAddress", "-1", "MaxPerAddress '-1' is not a whole number of at least 1 ."},
    {"UpstreamKeepAlive", "-1", "UpstreamKeepAlive '-1' is not a whole number of at least 0 ."},
    {"HeadLimit", "1000", "HeadLimit '1000' is not a whole number of at least 1024 ."},
    {"Forward", "always", "Forward 'always' is not a boolean (yes, no, on, off, true, false, 1 or 0) ."},
    {"ForwardTls", "sometimes", "ForwardTls 'sometimes' is not one of redirect, always or never ."},
    {"ForwardTlsMemory", "1h", "ForwardTlsMemory '1h' is not a whole number of at least 0 ."},
};

// One line per bad value after a comment line, so line n + 2 holds value n.
std::string file_of_bad_values() {
    std::string text = "; every value below is wrong\n";
    // The trailing comment also checks where a value ends: for "OneThread = yes please ; wrong"
    // the report must quote 'yes please', with the inner blank kept and the one before the
    // semicolon dropped.
    for (const bad_value& b : bad_values) text += std::string(b.keyword) + " = " + b.value + " ; wrong\n";
    return text;
}

// Builds the whole expected error text in table order, so a missing, extra or reordered report
// fails the comparison. The file name must be spelled as it was given to the program, since the
// report repeats it that way.
std::string messages_of_bad_values(const std::string& file) {
    std::string text;
    int line = 2;
    for (const bad_value& b : bad_values) {
        text += "Error in config file " + file + " (line " + std::to_string(line++) + ") : " + b.message + "\n";
    }
    return text;
}

TEST(checked_values, every_bad_value_in_a_file_is_reported_and_nothing_is_served) {
    const std::string work_dir = make_work_dir();
    write_file(work_dir + "/valtro.conf", file_of_bad_values());
    // The name is relative to the working directory, so the expected reports say "valtro.conf" and
    // do not depend on where the directory was made.
    valtro_process relay({"valtro.conf"}, work_dir);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), 1);
    EXPECT_EQ(relay.error_text(), messages_of_bad_values("valtro.conf"));
    // Nothing may reach standard output: the reports belong on standard error alone.
    EXPECT_EQ(relay.output_text(), "");
}

TEST(checked_values, check_reports_the_same_errors_without_serving) {
    // Both spellings of the flag must give the same status and text as a plain start with this
    // file.
    for (const char* flag : {"--check", "-t"}) {
        const std::string work_dir = make_work_dir();
        write_file(work_dir + "/valtro.conf", file_of_bad_values());
        valtro_process check({flag, "valtro.conf"}, work_dir);
        EXPECT_EQ(check.wait_exit(WAIT_MS), 1) << flag;
        EXPECT_EQ(check.error_text(), messages_of_bad_values("valtro.conf")) << flag;
    }
}

TEST(checked_values, every_bad_value_on_the_command_line_is_reported_by_its_option) {
    for (const bad_value& b : bad_values) {
        // Keyword and value are joined by "=" into one argument, so values such as "-1" or "yes
        // please" cannot be taken for an option or split in two. Each value gets its own process,
        // so each report is checked alone.
        valtro_process relay({"--" + std::string(b.keyword) + "=" + b.value});
        EXPECT_EQ(relay.wait_exit(WAIT_MS), 1) << b.keyword;
        // The prefix names the option instead of a file and line, as in "Error in option --Port :
        // Port 'http' is not a port (1 to 65535) .".
        EXPECT_EQ(relay.error_text(), "Error in option --" + std::string(b.keyword) + " : " + b.message + "\n")
            << b.keyword;
    }
}

TEST(checked_values, named_options_and_their_values_are_checked_too) {
    struct named_case {
        std::vector<std::string> arguments;
        // The complete standard error, with the reports in the order of the arguments. Several
        // lines mean that reading goes on after the first error.
        const char* errors;
    };
    const named_case cases[] = {
        {{"--listen", "127.0.0.1:70000"}, "Error in option --listen : Port '70000' is not a port (1 to 65535) .\n"},
        {{"--listen=1.2.3:8080"},
         "Error in option --listen : HostIp '1.2.3' is not an address (a host name, a dotted IPv4 address or an IPv6 one in brackets) .\n"},
        {{"--upstream", "www.example.ru:http"},
         "Error in option --upstream : ProxyPort 'http' is not a port (1 to 65535) .\n"},
        {{"--to", "utf8x", "--from=abc"},
         "Error in option --to : ToCharset 'utf8x' is not a code page (0, 1251, 8859, 866, 1, 65001 or a charset "
         "name) .\nError in option --from : FromCharset 'abc' is not a code page (0, 1251, 8859, 866, 1, 65001 or a "
         "charset name) .\n"},
        {{"--Colour=red", "stray", "--listen"},
         "Error in option --Colour : no such option .\n"
         "Error in arguments : 'stray' is not an option (--NAME=VALUE or --NAME VALUE) .\n"
         "Error in option --listen : a value is needed .\n"},
        {{"--config", "no-such.conf"}, "Can't open config file\n"},
        {{"--config=no-such.conf", "--config", "other.conf"},
         "Can't open config file\nError in option --config : only one configuration file can be read .\n"},
    };
    for (const named_case& c : cases) {
        valtro_process relay(c.arguments);
        EXPECT_EQ(relay.wait_exit(WAIT_MS), 1) << c.arguments[0];
        EXPECT_EQ(relay.error_text(), c.errors) << c.arguments[0];
    }
}

TEST(checked_values, check_accepts_a_good_file_and_help_answers) {
    const std::string work_dir = make_work_dir();
    // The three lines use the three accepted separators: "=", a blank and ":". The last line's
    // comment contains "yes", which must not be read as part of the value.
    write_file(work_dir + "/good.conf", "Port = 8081 ; local\nToCharset koi8-r\nFromCharset: windows-1251\n"
                                        "Ansi = no ; colours on would be yes\n");
    valtro_process check({"--check", "good.conf"}, work_dir);
    EXPECT_EQ(check.wait_exit(WAIT_MS), 0);
    EXPECT_EQ(check.error_text(), "");
    EXPECT_EQ(check.output_text(), "Config file good.conf is correct .\n");

    for (const char* flag : {"-h", "--help"}) {
        valtro_process help({flag});
        EXPECT_EQ(help.wait_exit(WAIT_MS), 0) << flag;
        EXPECT_EQ(help.error_text(), "") << flag;
        // Only this fragment is looked for, so the rest of the help text can change without
        // breaking the test.
        EXPECT_NE(help.output_text().find("--listen [ADDR:]PORT"), std::string::npos) << flag;
    }
}

// Fetches one page through the relay and returns the bytes after the first empty line. Failures
// come back as marker texts, which differ from any expected body and so show up in the comparison,
// while an empty body gives an empty string.
std::string fetch_body(std::uint16_t port) {
    owned_socket client(connect_loopback(port));
    if (!client.valid()) return "<no connection>";
    send_text(client.get(), "GET /file HTTP/1.0\r\n\r\n");
    // The end of the reply is marked by the connection closing, so no length header is needed.
    const std::string all = receive_until_close(client.get(), WAIT_MS);
    const std::size_t end = all.find("\r\n\r\n");
    // Skips the four bytes of the empty line: in "HTTP/1.0 200 OK\r\n\r\nabc" it is found at 15
    // and the body starts at 19.
    return end == std::string::npos ? "<no header end>" : all.substr(end + 4);
}

// Pages by charset name in the positional form.
TEST(named_options, positional_pages_may_be_charset_names) {
    // Cyrillic letters have different bytes in each page, so an untranslated body cannot match:
    // "а" is 0xE0 in CP1251 and 0xA0 in CP866.
    const std::string body_utf8 = "Данные: ёжик в тумане";
    origin_server origin(origin_server::replying("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" +
                                                 iconv_convert(body_utf8, "UTF-8", "CP1251")));
    const std::uint16_t port = free_loopback_port();
    valtro_process relay({std::to_string(port), "127.0.0.1", std::to_string(origin.port()), "windows-1251", "ibm866",
                          "1", "0", "4", "2", "0", "valtro.log", "0", "1"});
    // Stops the test here if the relay never listens, and shows what it wrote to standard error.
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    EXPECT_EQ(fetch_body(port), iconv_convert(body_utf8, "UTF-8", "CP866"));
    relay.send_signal(SIGTERM);
    // After SIGTERM the wait yields the signal's number, not 0.
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
}

// A file sets one client page; the page given by name wins over it.
TEST(named_options, a_relay_started_by_name_translates_for_the_page_it_was_given) {
    const std::string body_utf8 = "Данные: ёжик в тумане";
    origin_server origin(origin_server::replying("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" +
                                                 iconv_convert(body_utf8, "UTF-8", "CP1251")));
    const std::uint16_t port = free_loopback_port();
    const std::string work_dir = make_work_dir();
    // Names a client page other than the one in --to. If the file won, "а" would arrive as 0xA0
    // instead of KOI8-R's 0xC1.
    write_file(work_dir + "/base.conf", "ToCharset = ibm866\nLog = valtro.log\n");
    // Mixes the accepted spellings: value as the next argument, value after "=", a switch with no
    // value, and a keyword in lower case.
    valtro_process relay({"--config", "base.conf", "--listen", "127.0.0.1:" + std::to_string(port), "--upstream",
                          "127.0.0.1:" + std::to_string(origin.port()), "--from", "windows-1251", "--to=koi8-r",
                          "--AllTranslate", "--unattended=yes"},
                         work_dir);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    EXPECT_EQ(fetch_body(port), iconv_convert(body_utf8, "UTF-8", "KOI8-R"));
    // The single fetch accounts for the only connection, so starting up and waiting for the
    // listener opened none to the origin.
    EXPECT_EQ(origin.connections(), 1u);
    // Polls the log, because the line need not be in the file yet when the reply arrives.
    EXPECT_TRUE(wait_until(
        [&] { return relay.file_text("valtro.log").find("Startup : Listening on 127.0.0.1:" + std::to_string(port)) !=
                     std::string::npos; },
        WAIT_MS));
    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
}

TEST(start_up_failures, a_port_in_use_is_named_with_the_reason) {
    // The origin holds its port, so the relay cannot listen there.
    origin_server holder(origin_server::replying("HTTP/1.0 204 No Content\r\n\r\n"));
    const std::string where = "127.0.0.1:" + std::to_string(holder.port());
    valtro_process relay({"--listen", where, "--Unattended"});
    // A failure to listen has its own status, distinct from the 1 given for bad options.
    EXPECT_EQ(relay.wait_exit(WAIT_MS), 255);
    // 98 is the Linux number for EADDRINUSE, so this text is tied to that platform.
    EXPECT_EQ(relay.error_text(), "Cannot listen on " + where + " : address already in use (98)\n");
}

}  // namespace
