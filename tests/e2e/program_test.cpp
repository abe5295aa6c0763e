// The program started as a user starts it: argument checks, early failures
// and their exit statuses, and the orderly end on a signal.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/valtro_process.h"

namespace {

// Starts the built program as a child process with varied argument lists and checks its exit
// status, standard error, standard output and log. The failing starts need only wait_exit and the
// captured text. A run that comes up is first awaited, through its port or its start line in the
// log, then signalled, and wait_exit must return the signal's number. The checks on log text come
// after the exit, so that the closing entry is in the file too.
constexpr int exit_timeout_ms = 15000;

std::string port_text() { return std::to_string(free_loopback_port()); }

TEST(ProgramArguments, WrongCountsPrintUsageAndExitWithOne) {
    // The lists hold 0, 2, 5, 16 and 17 arguments; other tests here start the program with 1, 6,
    // 11 and 13.
    const std::vector<std::vector<std::string>> wrong_counts = {
        {},
        {"8080", "localhost"},
        {"8080", "localhost", "80", "1251", "0"},
        std::vector<std::string>(16, "1"),
        std::vector<std::string>(17, "1"),
    };
    for (const auto& arguments : wrong_counts) {
        valtro_process p(arguments);
        // Without a started process the status and text below would say nothing about the
        // arguments.
        ASSERT_TRUE(p.started());
        EXPECT_EQ(p.wait_exit(exit_timeout_ms), 1) << arguments.size() << " arguments";
        const std::string err = p.error_text();
        EXPECT_NE(err.find("Usage: "), std::string::npos) << err;
        // The search begins after the program's own name, which the usage text prints first; the
        // --help test checks that name too.
        EXPECT_NE(err.find(" port proxy proxy_port from_codepage to_codepage flag_all_translate"), std::string::npos);
        EXPECT_NE(err.find("\n or\n "), std::string::npos);
        EXPECT_NE(err.find(" config_file_name\n"), std::string::npos);
    }
}

TEST(ProgramArguments, UnknownProxyNameEndsWith255) {
    // Names under .invalid are reserved, so no real host can carry this one and the lookup has
    // nothing to find.
    valtro_process p({port_text(), "no-such-host.invalid", "80", "1251", "0", "0"});
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), 255);
    // Comparing the whole text also shows that nothing else, such as the usage, was printed.
    EXPECT_EQ(p.error_text(), "Proxy address no-such-host.invalid is unknown\n");
}

// The program alone in a bin/ directory, with no code page files anywhere
// it looks: so a missing file is missing from all three places.
struct lone_program {
    // Must stay declared before program, whose initializer reads it: members are initialized in
    // order of declaration.
    std::string root = make_work_dir(false);
    std::string program = root + "/bin/valtro";
    lone_program() {
        std::filesystem::create_directories(root + "/bin");
        // A copy, because the built program's own directory does hold code page files, as
        // FilesBesideTheProgramServeAnyWorkingDirectory relies on. The bin directory has to exist
        // before the copy.
        std::filesystem::copy_file(built_program(), program);
    }
    ~lone_program() { std::filesystem::remove_all(root); }
};

TEST(ProgramCodePages, MissingFileNamesWhereItLookedAndEndsWithFourAlsoUnattended) {
    const lone_program lone;
    struct missing_case {
        const char* what;
        std::vector<std::string> tail;  // arguments after the first six
    };
    // An empty tail leaves 6 arguments; the other two add 7 and make 13, the last of them
    // switching to unattended.
    const missing_case cases[] = {
        {"attended", {}},
        {"unattended, log on stderr", {"1", "4", "2", "0", "stderr", "0", "1"}},
        {"unattended, log file", {"1", "4", "2", "0", "valtro.log", "0", "1"}},
    };
    for (const missing_case& c : cases) {
        std::vector<std::string> arguments = {port_text(), "127.0.0.1", "80", "1251", "0", "0"};
        arguments.insert(arguments.end(), c.tail.begin(), c.tail.end());
        const std::string dir = make_work_dir(false);
        valtro_process p(arguments, dir, console_kind::null_input, lone.program);
        EXPECT_EQ(p.wait_exit(exit_timeout_ms), 4) << c.what;
        // The search order is part of the expected text: working directory, the program's
        // directory, then share/valtro next to bin. The message reaches standard error in all
        // three cases, even when the log is a file.
        EXPECT_EQ(p.error_text(), "Codepage file koi_866.cdp not loaded (looked in " + dir + ", " + lone.root +
                                      "/bin, " + lone.root + "/share/valtro)\n")
            << c.what;
    }
}

TEST(ProgramCodePages, FilesBesideTheProgramServeAnyWorkingDirectory) {
    const std::string port = port_text();
    // The working directory is made without code page files, so a listener can only come up if the
    // program finds them beside itself.
    valtro_process p({port, "127.0.0.1", "80", "1251", "0", "0"}, make_work_dir(false));
    EXPECT_TRUE(wait_for_listener(static_cast<std::uint16_t>(std::stoi(port)), 10000)) << p.error_text();
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), SIGTERM) << p.error_text();
}

TEST(ProgramArguments, UnopenableLogFileEndsWith255AndWritesNoLog) {
    // Unattended, the message still reaches standard error.
    for (const char* unattended : {"0", "1"}) {
        // The log name is the 11th argument and the unattended flag the 13th. The file cannot be
        // created because its parent directories do not exist.
        valtro_process p({port_text(), "127.0.0.1", "80", "1251", "0", "0", "1", "4", "2", "0", "no/such/dir/x.log",
                          "0", unattended});
        EXPECT_EQ(p.wait_exit(exit_timeout_ms), 255) << unattended;
        EXPECT_EQ(p.error_text(), "Can't open log file 'no/such/dir/x.log'\n") << unattended;
    }
}

TEST(ProgramArguments, MissingConfigFileEndsWithOne) {
    valtro_process p({"no-such.cfg"});
    // Wrong argument counts end with 1 as well, so only the message below tells the two failures
    // apart.
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), 1);
    EXPECT_EQ(p.error_text(), "Can't open config file\n");
}

TEST(ProgramArguments, HelpAndVersionAnswerOnStandardOutputWithZero) {
    valtro_process help({"--help"});
    EXPECT_EQ(help.wait_exit(exit_timeout_ms), 0);
    EXPECT_EQ(help.error_text(), "");
    // rfind with position 0 can match only at the start, so a result of 0 means the output begins
    // with this text, including the path the program was started by.
    EXPECT_EQ(help.output_text().rfind("Usage: " + built_program() + " port proxy proxy_port from_codepage", 0), 0u)
        << help.output_text();
    EXPECT_NE(help.output_text().find("\n or\n " + built_program() + " config_file_name\n"), std::string::npos);

    valtro_process version({"--version"});
    EXPECT_EQ(version.wait_exit(exit_timeout_ms), 0);
    EXPECT_EQ(version.error_text(), "");
    // The version macro is a string literal that joins its neighbours at compile time, so the
    // output must match it exactly.
    EXPECT_EQ(version.output_text(), "valtro " VALTRO_VERSION "\n");
}

class ProgramSignals : public ::testing::TestWithParam<int> {};

TEST_P(ProgramSignals, SignalEndsThroughShutdownWithItsNumber) {
    const int signal_number = GetParam();
    const std::string port = port_text();
    valtro_process p({port, "127.0.0.1", "80", "1251", "0", "0", "1", "4", "2", "0", "valtro.log"});
    ASSERT_TRUE(wait_for_listener(static_cast<std::uint16_t>(std::stoi(port)), 10000));
    // An open port alone does not show that the start has been logged, so the signal waits for
    // this entry as well.
    ASSERT_TRUE(wait_until([&] { return p.file_text("valtro.log").find("Server and log threads started") != std::string::npos; }, 10000));
    p.send_signal(signal_number);
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), signal_number);
    const std::string log = p.file_text("valtro.log");
    // This entry shows that the program ended through its own shutdown path and was not simply
    // killed by the signal's default action.
    EXPECT_NE(log.find("\tMain thread : Exit (signal " + std::to_string(signal_number) + ") .\n"), std::string::npos) << log;
}

// SIGHUP and SIGQUIT are left out because they mean reload and graceful stop, which have tests of
// their own.
INSTANTIATE_TEST_SUITE_P(ShutdownSignals, ProgramSignals, ::testing::Values(SIGTERM, SIGINT, SIGUSR1, SIGUSR2));

TEST(ProgramLog, EntriesAreTimeStampLineThenTabbedMessage) {
    const std::string port = port_text();
    valtro_process p({port, "127.0.0.1", "80", "1251", "0", "0", "1", "4", "2", "0", "valtro.log"});
    // The start is read from the log and not by connecting, since a client connection adds entries
    // of its own and would upset the count of 3 below.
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
        // "Www Mmm dd hh:mm:ss yyyy" is 3+1+3+1+2+1+8+1+4 = 24 characters, without the newline.
        EXPECT_EQ(stamp_end - at, 24u) << log.substr(at, stamp_end - at);
        // Keeps the index on the next line inside the string when the log ends right after a
        // stamp.
        ASSERT_LT(stamp_end + 1, log.size());
        EXPECT_EQ(log[stamp_end + 1], '\t');
        const std::size_t message_end = log.find('\n', stamp_end + 1);
        ASSERT_NE(message_end, std::string::npos);
        // Moves past the message's newline; after the last entry this equals log.size() and ends
        // the loop, so trailing text without a newline would fail an assertion above.
        at = message_end + 1;
        ++entries;
    }
    // The three are the listening address, the started threads and the exit.
    EXPECT_EQ(entries, 3) << log;
}

TEST(ProgramLog, FirstEntryNamesTheListeningAddressAndTheUpstream) {
    struct start_case {
        const char* what;
        bool config_file;
        std::string proxy;
        std::string proxy_port;
        const char* listening_on;
    };
    // The host text must come out literally, never read as a format.
    const start_case cases[] = {
        {"arguments", false, "127.0.0.1", "80", "0.0.0.0"},
        {"host text with conversions", false, "1%s%n%x", "81", "0.0.0.0"},
        {"configuration, MultiHomed", true, "localhost", "3128", "127.0.0.1"},
    };
    for (const start_case& c : cases) {
        const std::string port = port_text();
        const std::string dir = make_work_dir();
        // Used as it stands by the first two cases; the configuration case replaces it with the
        // file name alone.
        std::vector<std::string> arguments = {port, c.proxy, c.proxy_port, "1251", "0", "0", "1", "4", "2", "0",
                                              "valtro.log"};
        if (c.config_file) {
            write_file(dir + "/valtro.cfg", "Port = " + port + "\nProxy = " + c.proxy + "\nProxyPort = " +
                                                c.proxy_port + "\nMultiHomed = yes\nLog = valtro.log\n");
            arguments = {"valtro.cfg"};
        }
        valtro_process p(arguments, dir);
        ASSERT_TRUE(wait_until([&] { return p.file_text("valtro.log").find("Server and log threads started") != std::string::npos; }, 10000))
            << c.what << ": " << p.error_text();
        p.send_signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(exit_timeout_ms), SIGTERM);
        const std::string log = p.file_text("valtro.log");
        const std::string line = std::string("\tStartup : Listening on ") + c.listening_on + ":" + port + ", upstream " +
                                 c.proxy + ":" + c.proxy_port + " .\n";
        const std::size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << c.what << ": " << log;
        // The start entry is known to be there from the wait above, so this compares two real
        // positions and fixes the order of the entries.
        EXPECT_LT(at, log.find("Server and log threads started")) << c.what;
    }
}

TEST(ProgramLog, UnattendedWithNullLogWritesNothingAnywhere) {
    const std::string port = port_text();
    valtro_process p({port, "127.0.0.1", "80", "1251", "0", "0", "1", "4", "2", "0", "NUL", "0", "1"});
    // With this log name there is no file to watch, so the port is the only sign that the program
    // is up.
    ASSERT_TRUE(wait_for_listener(static_cast<std::uint16_t>(std::stoi(port)), 10000));
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), SIGTERM);
    EXPECT_EQ(p.error_text(), "");
    EXPECT_EQ(p.output_text(), "");
    // The name must not have been taken as a file name, which is what happens in the attended run
    // of the next test.
    EXPECT_FALSE(std::filesystem::exists(p.work_dir() + "/NUL"));
}

TEST(ProgramLog, NullDeviceNameIsAnOrdinaryFileWhenAttended) {
    const std::string port = port_text();
    // Only 11 arguments, so the unattended flag is absent and the same log name creates a file in
    // the working directory.
    valtro_process p({port, "127.0.0.1", "80", "1251", "0", "0", "1", "4", "2", "0", "NUL"});
    ASSERT_TRUE(wait_until([&] { return p.file_text("NUL").find("Server and log threads started") != std::string::npos; }, 10000));
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), SIGTERM);
}

TEST(ProgramPorts, PortKeepsItsLow16Bits) {
    const std::uint16_t port = free_loopback_port();
    // The sum is computed as int and does not wrap: port 40000 is passed as 105536, whose low 16
    // bits are 40000 again.
    valtro_process p({std::to_string(port + 65536), "127.0.0.1", "80", "1251", "0", "0"});
    EXPECT_TRUE(wait_for_listener(port, 10000));
    p.send_signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(exit_timeout_ms), SIGTERM);
}

}  // namespace
