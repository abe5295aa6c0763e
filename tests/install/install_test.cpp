// The installed program as a user gets it: `cmake --install` into a
// temporary prefix, started from another directory; its manual page, its
// systemd unit and the Debian package made by cpack.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/config.h"
#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/valtro_process.h"

#ifndef VALTRO_BUILD_DIR
#error "VALTRO_BUILD_DIR must name the build directory"
#endif
#ifndef VALTRO_CMAKE
#error "VALTRO_CMAKE and VALTRO_CPACK must name the tools of this build"
#endif

namespace fs = std::filesystem;

namespace {

// Upper bound, in milliseconds, for each wait in the relay test: the listener coming up, the reply
// ending and the process exiting. A relay that is ready sooner does not wait it out.
constexpr int WAIT_MS = 15000;
// Both the installed tree (share/valtro) and the Debian package (/usr/share/valtro) are checked
// against this one list, so a new data file added here is expected in both places.
const std::vector<std::string> data_files = {"koi_866.cdp", "win_866.cdp", "iso_866.cdp", "tmp_866.cdp",
                                             "valtro.cfg"};

// Skips, or fails under CI, when a tool is not installed.
#define REQUIRE_TOOL(name)                                                                  \
    do {                                                                                    \
        if (!command_exists(name)) {                                                        \
            if (tools_required()) FAIL() << name << " is required under CI";               \
            GTEST_SKIP() << name << " is not installed";                                    \
        }                                                                                   \
    } while (0)

// One installation per test into a prefix of its own.
class installed_tree : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body but still run TearDown, so a
    // broken installation is reported once, with the installer's output, and its prefix is still
    // removed.
    void SetUp() override {
        prefix_ = make_work_dir(false);
        const command_result installed =
            run_shell(std::string(VALTRO_CMAKE) + " --install " + shell_quoted(VALTRO_BUILD_DIR) + " --prefix " +
                          shell_quoted(prefix_),
                      prefix_);
        ASSERT_EQ(installed.status, 0) << installed.output << installed.errors;
    }
    void TearDown() override { fs::remove_all(prefix_); }

    std::string path(const std::string& relative) const { return prefix_ + "/" + relative; }

    std::string prefix_;
};

// The keywords as the configuration table spells them, upper case: the
// first letter of every "[Xx]" bracket of each pattern.
std::vector<std::string> keyword_names() {
    // One name comes out per table row, built by sliding a four-character window over the pattern.
    // For "[Pp][Oo]" the window matches at offsets 0 and 4 and gives "PO"; the offsets between
    // match nothing.
    std::vector<std::string> names;
    for (const config_keyword& row : config_keywords) {
        const std::string pattern = row.pattern;
        std::string name;
        // The bound is written as an addition because size() - 3 would wrap round for patterns
        // shorter than three characters. It also keeps pattern[at + 3] inside the string.
        for (std::size_t at = 0; at + 3 < pattern.size(); ++at) {
            const unsigned char upper = static_cast<unsigned char>(pattern[at + 1]);
            // Only a bracket holding a capital and its own small letter counts. Other sets, such
            // as "[0-9]", add nothing to the name.
            if (pattern[at] == '[' && pattern[at + 3] == ']' && std::isupper(upper) &&
                pattern[at + 2] == std::tolower(upper))
                name += pattern[at + 1];
        }
        names.push_back(name);
    }
    return names;
}

// The lambda takes unsigned char because tolower is undefined for negative values, which the bytes
// of non-ASCII text can be where char is signed.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string body_utf8() { return "Съешь же ещё этих мягких французских булок, да выпей чаю."; }

// The origin serves a windows-1251 page, and the client must get the same text as KOI8-R with the
// charset in the header changed to match. The relay is the installed binary, started in a new
// directory outside the prefix, so nothing it needs from the installation can be found relative to
// its working directory.
TEST_F(installed_tree, program_runs_from_another_directory_with_its_installed_code_pages) {
    for (const std::string& name : data_files) EXPECT_TRUE(fs::is_regular_file(path("share/valtro/" + name))) << name;
    // Converted before the response is built, because Content-Length must count the windows-1251
    // bytes: one for each Cyrillic letter, where UTF-8 has two.
    const std::string body = iconv_convert(body_utf8(), "UTF-8", "CP1251");
    origin_server origin(origin_server::replying("HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\n"
                                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    const std::uint16_t port = free_loopback_port();
    valtro_process relay({std::to_string(port), "127.0.0.1", std::to_string(origin.port()), "1251", "0", "0", "1", "4",
                          "1", "1", "valtro.log"},
                         make_work_dir(false), console_kind::null_input, path("bin/valtro"));
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();

    owned_socket client(connect_loopback(port));
    ASSERT_TRUE(client.valid());
    // An HTTP/1.0 request without keep-alive lets the reply end with the connection's close, which
    // is what the read below waits for.
    send_text(client.get(), "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n");
    const std::string reply = receive_until_close(client.get(), WAIT_MS);
    EXPECT_NE(reply.find("Content-Type: text/html; charset=koi8-r\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), iconv_convert(body_utf8(), "UTF-8", "KOI8-R"));
    relay.send_signal(SIGTERM);
    // The expected result is the number of the signal itself, so a relay that ends with status 0
    // after SIGTERM fails here.
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM) << relay.error_text();
}

TEST_F(installed_tree, manual_page_renders_without_warnings_and_covers_every_keyword) {
    // The macro skips or fails by returning from the function it stands in, so it has to be used
    // directly in the test body, not in a helper.
    REQUIRE_TOOL("man");
    // MANWIDTH fixes the line width so that the layout does not depend on the terminal, and -l
    // formats the given file instead of searching the manual path, where another copy could be
    // found.
    const command_result page =
        run_shell("MANWIDTH=80 man --warnings -l " + shell_quoted(path("share/man/man1/valtro.1.gz")), prefix_);
    EXPECT_EQ(page.status, 0);
    // Formatter warnings go to the error stream and need not change the exit status, so the stream
    // is checked as well.
    EXPECT_EQ(page.errors, "");
    for (const char* section : {"SYNOPSIS", "OPTIONS", "CONFIGURATION FILE", "STATUS SCREEN", "LOG", "EXIT STATUS",
                                "FILES"}) {
        // The heading must fill a line of its own from the first column, so the word "log" in
        // running text does not count as the LOG section.
        EXPECT_NE(page.output.find(std::string("\n") + section + "\n"), std::string::npos) << section;
    }
    const std::string text = lower(page.output);
    for (const std::string& keyword : keyword_names()) {
        // A keyword counts as covered only where it begins a line at the seven-column text indent
        // and is followed by " (". A mention inside a sentence is not enough.
        EXPECT_NE(text.find("\n       " + lower(keyword) + " ("), std::string::npos) << keyword;
    }
}

TEST_F(installed_tree, systemd_accepts_the_unit_which_runs_the_installed_program) {
    const std::string unit = path("lib/systemd/system/valtro.service");
    // The program path follows the installation prefix while the configuration path stays
    // /etc/valtro whatever the prefix is. This check stands before the tool check so that it also
    // runs where systemd-analyze is absent.
    EXPECT_NE(read_file(unit).find("\nExecStart=" + path("bin/valtro") + " /etc/valtro/valtro.cfg\n"),
              std::string::npos)
        << read_file(unit);
    REQUIRE_TOOL("systemd-analyze");
    // The unit's Documentation= names the manual page, which verify opens.
    const command_result verified =
        run_shell("MANPATH=" + shell_quoted(path("share/man")) + " systemd-analyze verify " + shell_quoted(unit),
                  prefix_);
    EXPECT_EQ(verified.status, 0) << verified.output << verified.errors;
    EXPECT_EQ(verified.errors, "");
}

// The command's result is kept beside the path so that a caller can print what cpack said when no
// package came out.
struct built_package {
    command_result packed;
    std::string deb;  // empty when cpack made none
};

// The Debian package of this build, made in the directory.
built_package pack_into(const std::string& out) {
    built_package package;
    package.packed = run_shell(std::string(VALTRO_CPACK) + " -G DEB --config " +
                                   shell_quoted(std::string(VALTRO_BUILD_DIR) + "/CPackConfig.cmake") + " -B " +
                                   shell_quoted(out),
                               out);
    // The iterator does not descend, so packages in subdirectories, such as cpack's own staging
    // area, are not picked up. The directory should be new: with several packages in it the last
    // one visited wins, and that order is unspecified.
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().extension() == ".deb") package.deb = entry.path().string();
    }
    return package;
}

TEST(debian_package, holds_the_installed_files_and_keeps_the_configuration) {
    // The tools are checked before packing, so a missing one shows as a skip and not as a failed
    // cpack run.
    REQUIRE_TOOL("dpkg-deb");
    REQUIRE_TOOL("dpkg-shlibdeps");
    REQUIRE_TOOL("file");
    const std::string out = make_work_dir(false);
    const built_package package = pack_into(out);
    ASSERT_EQ(package.packed.status, 0) << package.packed.output << package.packed.errors;
    const std::string& deb = package.deb;
    ASSERT_FALSE(deb.empty()) << package.packed.output;

    const std::string listing = run_shell("dpkg-deb -c " + shell_quoted(deb), out).output;
    std::vector<std::string> expected = {"./usr/bin/valtro", "./usr/share/man/man1/valtro.1.gz",
                                         "./usr/share/doc/valtro/copyright", "./usr/share/doc/valtro/changelog.gz",
                                         "./usr/lib/systemd/system/valtro.service", "./etc/valtro/valtro.cfg"};
    for (const std::string& name : data_files) expected.push_back("./usr/share/valtro/" + name);
    // The path ends its line in the listing. The leading space and the newline match it whole, so
    // "./usr/bin/valtro" is not satisfied by a longer name that starts the same way.
    for (const std::string& file : expected) EXPECT_NE(listing.find(" " + file + "\n"), std::string::npos) << file << "\n" << listing;

    // -x unpacks the package's files and -e its control files, into two directories under the work
    // directory. Joined by &&, the two give one status that is zero only if both succeed.
    ASSERT_EQ(run_shell("dpkg-deb -x " + shell_quoted(deb) + " root && dpkg-deb -e " + shell_quoted(deb) + " control",
                        out).status, 0);
    // Compared whole, so the service configuration must be the one and only conffile. dpkg keeps
    // an administrator's changes to files listed there when the package is upgraded.
    EXPECT_EQ(read_file(out + "/control/conffiles"), "/etc/valtro/valtro.cfg\n");
    EXPECT_NE(read_file(out + "/root/usr/lib/systemd/system/valtro.service")
                  .find("\nExecStart=/usr/bin/valtro /etc/valtro/valtro.cfg\n"),
              std::string::npos);
    const std::string service_config = read_file(out + "/root/etc/valtro/valtro.cfg");
    // The padding before the equals sign is part of the match, so realigning the columns of the
    // configuration file breaks this check and the next.
    EXPECT_NE(service_config.find("\nUnattended       = yes\n"), std::string::npos) << service_config;
    EXPECT_NE(service_config.find("\nLog              = syslog\n"), std::string::npos);
    fs::remove_all(out);
}

// Debian's own checker finds no error and no warning: a maintainer who can
// be written to, a description, the copyright file, the changelog and a
// compressed manual page.
TEST(debian_package, lintian_finds_no_errors_or_warnings) {
    REQUIRE_TOOL("dpkg-deb");
    REQUIRE_TOOL("dpkg-shlibdeps");
    REQUIRE_TOOL("file");
    REQUIRE_TOOL("lintian");
    const std::string out = make_work_dir(false);
    const built_package package = pack_into(out);
    ASSERT_FALSE(package.deb.empty()) << package.packed.output << package.packed.errors;
    // A display limit of 0 lifts the cap on repeated tags, so the output shows every finding, and
    // --fail-on makes warnings, not just errors, give a non-zero status.
    const command_result checked =
        run_shell("lintian --tag-display-limit 0 --fail-on error,warning " + shell_quoted(package.deb), out);
    EXPECT_EQ(checked.status, 0) << checked.output << checked.errors;
    EXPECT_EQ(checked.output.find("E: "), std::string::npos) << checked.output;
    EXPECT_EQ(checked.output.find("W: "), std::string::npos) << checked.output;
    fs::remove_all(out);
}

}  // namespace
