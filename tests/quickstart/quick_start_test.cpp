// The README's quick start as a newcomer follows it: a fresh copy of the
// tree, the two commands typed one after the other in one shell (the run
// command in front of a scripted origin instead of port 80, ended with E
// after one request), and the program built without GoogleTest.
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/valtro_process.h"

#ifndef VALTRO_SOURCE_DIR
#error "VALTRO_SOURCE_DIR must name the source tree"
#endif

namespace fs = std::filesystem;

namespace {

// Set in the copy's environment: its own run of these tests would copy and
// build again without end.
constexpr const char* NESTED_MARK = "VALTRO_QUICK_START_COPY";
constexpr int BUILD_MS = 1800 * 1000;
constexpr int WAIT_MS = 15000;

const std::string BODY_UTF8 = "Съешь же ещё этих мягких французских булок, да выпей чаю.";

// The tree as a clone holds it: no repository, no build trees.
std::string fresh_copy() {
    const fs::path root = make_work_dir(false);
    const fs::path copy = root / "valtro";
    fs::create_directories(copy);
    for (const auto& entry : fs::directory_iterator(VALTRO_SOURCE_DIR)) {
        const std::string name = entry.path().filename().string();
        if (name == ".git" || fs::exists(entry.path() / "CMakeCache.txt") || name == "valtro.log") continue;
        fs::copy(entry.path(), copy / name, fs::copy_options::recursive);
    }
    return copy.string();
}

struct quick_start {
    std::string run_command;
    std::string test_command;
};

// The commands are the indented README lines that start with the configure
// step: the one that runs build/valtro, then the one that runs ctest.
quick_start quick_start_commands(const std::string& readme) {
    quick_start found;
    std::istringstream lines(readme);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("    cmake -S . -B build ", 0) != 0) continue;
        const std::string command = line.substr(4);
        if (command.find(" build/valtro ") != std::string::npos && found.run_command.empty()) found.run_command = command;
        if (command.find(" ctest ") != std::string::npos && !found.run_command.empty() && found.test_command.empty())
            found.test_command = command;
    }
    return found;
}

bool replace_once(std::string& text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    return true;
}

// bash -c with the script, in the directory; standard input is the pipe
// returned in `input`, standard output and error go to `output_file`.
pid_t start_shell(const std::string& script, const std::string& directory, const std::string& output_file,
                  int& input) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int out = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(directory.c_str()) != 0 || out < 0) _exit(127);
        dup2(pipe_ends[0], STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        setenv(NESTED_MARK, "1", 1);
        execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_ends[0]);
    input = pipe_ends[1];
    return pid;
}

// Whatever the shell started ends with the test, also when an assertion
// leaves early.
struct shell_group {
    pid_t pid;
    ~shell_group() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The exit status, or -1 while the shell still runs.
int shell_status(pid_t pid, bool wait) {
    int raw = 0;
    if (waitpid(pid, &raw, wait ? 0 : WNOHANG) != pid) return -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

std::string text_response() {
    const std::string body = iconv_convert(BODY_UTF8, "UTF-8", "CP1251");
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(QuickStart, the_two_readme_commands_work_one_after_the_other_in_one_shell) {
    if (std::getenv(NESTED_MARK) != nullptr) GTEST_SKIP() << "inside a copy made by the quick start test";
    const std::string copy = fresh_copy();
    quick_start commands = quick_start_commands(read_file(copy + "/README.md"));
    ASSERT_FALSE(commands.run_command.empty()) << "README has no run command";
    ASSERT_FALSE(commands.test_command.empty()) << "README has no test command after the run command";

    origin_server origin(origin_server::replying(text_response()));
    const std::uint16_t port = free_loopback_port();
    ASSERT_TRUE(replace_once(commands.run_command, " build/valtro 8080 localhost 80 ",
                             " build/valtro " + std::to_string(port) + " localhost " + std::to_string(origin.port()) + " "))
        << commands.run_command;

    const std::string output_file = fs::path(copy).parent_path() / "shell.txt";
    int input = -1;
    const pid_t shell = start_shell(commands.run_command + "\n" + commands.test_command + "\n", copy, output_file, input);
    ASSERT_GT(shell, 0);
    const shell_group group{shell};
    int status = -1;
    const bool listening = wait_until(
        [&] {
            status = shell_status(shell, false);
            return status >= 0 || wait_for_listener(port, 100);
        },
        BUILD_MS);
    ASSERT_TRUE(listening && status < 0) << read_file(output_file);

    owned_socket client(connect_loopback(port));
    ASSERT_TRUE(client.valid());
    send_text(client.get(), "GET / HTTP/1.0\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
    const std::string reply = receive_until_close(client.get(), WAIT_MS);
    EXPECT_NE(reply.find("Content-Type: text/html; charset=koi8-r\r\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), iconv_convert(BODY_UTF8, "UTF-8", "KOI8-R"));

    // E ends the relay; the shell goes on with the test command.
    ASSERT_EQ(write(input, "E", 1), 1);
    close(input);
    status = shell_status(shell, true);
    const std::string output = read_file(output_file);
    EXPECT_EQ(status, 0) << output.substr(output.size() > 20000 ? output.size() - 20000 : 0);
    EXPECT_NE(output.find("100% tests passed"), std::string::npos);

    const std::string log = read_file(copy + "/valtro.log");
    EXPECT_NE(log.find("\tStartup : Listening on 0.0.0.0:" + std::to_string(port) + ", upstream localhost:" +
                       std::to_string(origin.port()) + " .\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\tMain thread : Exit (signal 0) .\n"), std::string::npos) << log;
    fs::remove_all(fs::path(copy).parent_path());
}

TEST(QuickStart, the_program_builds_without_googletest) {
    if (std::getenv(NESTED_MARK) != nullptr) GTEST_SKIP() << "inside a copy made by the quick start test";
    const std::string copy = fresh_copy();
    const command_result built = run_shell(
        "cmake -S . -B build -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON && cmake --build build -j4", copy);
    ASSERT_EQ(built.status, 0) << built.output << built.errors;
    EXPECT_NE(built.output.find("GoogleTest not found (Debian package libgtest-dev): the tests are skipped"),
              std::string::npos)
        << built.output;
    for (const char* name : {"valtro", "koi_866.cdp", "win_866.cdp", "iso_866.cdp", "tmp_866.cdp"}) {
        EXPECT_TRUE(fs::is_regular_file(copy + "/build/" + name)) << name;
    }
    EXPECT_FALSE(fs::exists(copy + "/build/tests/e2e")) << "tests were configured";
    fs::remove_all(fs::path(copy).parent_path());
}

}  // namespace
