// The program started as a user starts it: argument checks, early failures
// and their exit statuses, and the orderly end on a signal.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int exit_timeout_ms = 15000;

std::string port_text() { return std::to_string(free_loopback_port()); }

TEST(ProgramArguments, WrongCountsPrintUsageAndExitWithOne) {
    const std::vector<std::vector<std::string>> wrong_counts = {
        {},
        {"8080", "localhost"},
        {"8080", "localhost", "80", "1251", "0"},
        std::vector<std::string>(16, "1"),
        std::vector<std::string>(17, "1"),
    };
    for (const auto& arguments : wrong_counts) {
        valtro_process p(arguments);
        ASSERT_TRUE(p.started());
        EXPECT_EQ(p.wait_exit(exit_timeout_ms), 1) << arguments.size() << " arguments";
        const std::string err = p.error_text();
        EXPECT_NE(err.find("Usage: "), std::string::npos) << err;
        EXPECT_NE(err.find(" port proxy proxy_port from_codepage to_codepage flag_all_translate"), std::string::npos);
        EXPECT_NE(err.find("\n or\n "), std::string::npos);
        EXPECT_NE(err.find(" config_file_name\n"), std::string::npos);
    }
}

TEST(ProgramArguments, UnknownProxyNameEndsWith255) {
    valtro_process p({port_text(), "no-such-host.invalid", "80", "1251", "0", "0"});
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), 255);
    EXPECT_EQ(p.error_text(), "Proxy address no-such-host.invalid is unknown\n");
}

TEST(ProgramArguments, MissingCodePageFileEndsWithFour) {
    const std::string dir = make_work_dir();
    std::filesystem::remove(dir + "/iso_866.cdp");
    valtro_process p({port_text(), "127.0.0.1", "80", "1251", "0", "0"}, dir);
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), 4);
    EXPECT_EQ(p.error_text(), "Codepage file iso_866.cdp not loaded\n");
}

TEST(ProgramArguments, UnopenableLogFileEndsWith255AndWritesNoLog) {
    valtro_process p({port_text(), "127.0.0.1", "80", "1251", "0", "0", "1", "4", "2", "0", "no/such/dir/x.log"});
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), 255);
    EXPECT_EQ(p.error_text(), "Can't open log file 'no/such/dir/x.log'\n");
}

TEST(ProgramArguments, MissingConfigFileEndsWithOne) {
    valtro_process p({"no-such.cfg"});
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), 1);
    EXPECT_EQ(p.error_text(), "Can't open config file\n");
}

class ProgramSignals : public ::testing::TestWithParam<int> {};

TEST_P(ProgramSignals, SignalEndsThroughShutdownWithItsNumber) {
    const int signal_number = GetParam();
    const std::string port = port_text();
    valtro_process p({port, "127.0.0.1", "80", "1251", "0", "0", "1", "4", "2", "0", "valtro.log"});
    ASSERT_TRUE(wait_for_listener(static_cast<std::uint16_t>(std::stoi(port)), 10000));
    ASSERT_TRUE(wait_until([&] { return p.file_text("valtro.log").find("Server and log threads started") != std::string::npos; }, 10000));
    p.send_signal(signal_number);
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), signal_number);
    const std::string log = p.file_text("valtro.log");
    EXPECT_NE(log.find("\tMain thread : Exit (signal " + std::to_string(signal_number) + ") .\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(ShutdownSignals, ProgramSignals, ::testing::Values(SIGTERM, SIGINT, SIGUSR1, SIGUSR2));

TEST(ProgramLog, EntriesAreTimeStampLineThenTabbedMessage) {
    const std::string port = port_text();
    valtro_process p({port, "127.0.0.1", "80", "1251", "0", "0", "1", "4", "2", "0", "valtro.log"});
    ASSERT_TRUE(wait_until([&] { return p.file_text("valtro.log").find("Server and log threads started") != std::string::npos; }, 10000));
    p.send_signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(exit_timeout_ms), SIGTERM);
    const std::string log = p.file_text("valtro.log");
    // Each entry: "Www Mmm dd hh:mm:ss yyyy\n\t<message>\n".
    std::size_t at = 0;
    int entries = 0;
    while (at < log.size()) {
        const std::size_t stamp_end = log.find('\n', at);
        ASSERT_NE(stamp_end, std::string::npos);
        EXPECT_EQ(stamp_end - at, 24u) << log.substr(at, stamp_end - at);
        ASSERT_LT(stamp_end + 1, log.size());
        EXPECT_EQ(log[stamp_end + 1], '\t');
        const std::size_t message_end = log.find('\n', stamp_end + 1);
        ASSERT_NE(message_end, std::string::npos);
        at = message_end + 1;
        ++entries;
    }
    EXPECT_EQ(entries, 2) << log;
}

TEST(ProgramLog, UnattendedWithNullLogWritesNothingAnywhere) {
    const std::string port = port_text();
    valtro_process p({port, "127.0.0.1", "80", "1251", "0", "0", "1", "4", "2", "0", "NUL", "0", "1"});
    ASSERT_TRUE(wait_for_listener(static_cast<std::uint16_t>(std::stoi(port)), 10000));
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), SIGTERM);
    EXPECT_EQ(p.error_text(), "");
    EXPECT_EQ(p.output_text(), "");
    EXPECT_FALSE(std::filesystem::exists(p.work_dir() + "/NUL"));
}

TEST(ProgramLog, NullDeviceNameIsAnOrdinaryFileWhenAttended) {
    const std::string port = port_text();
    valtro_process p({port, "127.0.0.1", "80", "1251", "0", "0", "1", "4", "2", "0", "NUL"});
    ASSERT_TRUE(wait_until([&] { return p.file_text("NUL").find("Server and log threads started") != std::string::npos; }, 10000));
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), SIGTERM);
}

TEST(ProgramPorts, PortKeepsItsLow16Bits) {
    const std::uint16_t port = free_loopback_port();
    valtro_process p({std::to_string(port + 65536), "127.0.0.1", "80", "1251", "0", "0"});
    EXPECT_TRUE(wait_for_listener(port, 10000));
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), SIGTERM);
}

}  // namespace
