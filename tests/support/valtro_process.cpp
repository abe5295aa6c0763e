/*
 * Runs a program in a working directory and lets a test feed it, watch it and stop it. The
 * constructor forks, wires the child's standard streams to files, a pseudo-terminal or a pipe, and
 * executes the program; the parent keeps the process id and at most one console descriptor. Exit
 * is learned by polling, and the first status collected is kept, which the signalling, running and
 * clean-up code relies on to leave a reaped process id alone. The free functions supply the
 * directory, file access and a general polling wait.
 */
#include "tests/support/valtro_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef VALTRO_BINARY
#error "VALTRO_BINARY must name the built program"
#endif
#ifndef VALTRO_BUILD_DIR
#error "VALTRO_BUILD_DIR must name the build directory holding the code page files"
#endif

namespace fs = std::filesystem;

namespace {

constexpr const char* codepage_files[] = {"koi_866.cdp", "win_866.cdp", "iso_866.cdp", "tmp_866.cdp"};

// The pointers borrow from both parameters, so the strings must stay alive and unchanged until
// execv; program is a reference for that reason.
std::vector<char*> argv_of(const std::vector<std::string>& arguments, std::string& program) {
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// If the file cannot be opened, the target descriptor stays as inherited.
void redirect(const std::string& path, int target) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, target);
        close(fd);
    }
}

}  // namespace

std::string make_work_dir(bool with_codepages) {
    std::string pattern = (fs::temp_directory_path() / "valtro-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real path. On failure the
    // caller gets an empty string.
    if (mkdtemp(pattern.data()) == nullptr) return {};
    if (with_codepages) {
        for (const char* name : codepage_files) fs::copy_file(fs::path(VALTRO_BUILD_DIR) / name, fs::path(pattern) / name);
    }
    return pattern;
}

void write_file(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string built_program() { return VALTRO_BINARY; }

valtro_process::valtro_process(std::vector<std::string> arguments, std::string work_dir, console_kind console,
                               std::string program)
    : work_dir_(std::move(work_dir)) {
    if (program.empty()) program = built_program();
    // The argument array and both paths are built before the fork, so the child's branch needs no
    // allocation of its own before execv.
    const std::vector<char*> argv = argv_of(arguments, program);
    const std::string out_path = work_dir_ + "/stdout.txt";
    const std::string err_path = work_dir_ + "/stderr.txt";
    int pipe_ends[2] = {-1, -1};
    // Close-on-exec drops both original ends in the new program, while the dup2 copies on 1 and 2
    // survive. Otherwise the program would hold a read end itself and never find its reader gone.
    if (console == console_kind::pipe && pipe2(pipe_ends, O_CLOEXEC) != 0) return;
    if (console == console_kind::terminal || console == console_kind::shared_terminal) {
        pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
    } else {
        pid_ = fork();
    }
    if (pid_ == 0) {
        // Status 127 reports a failed chdir or execv through wait_exit. A relative program path is
        // resolved after this change of directory.
        if (chdir(work_dir_.c_str()) != 0) _exit(127);
        if (console == console_kind::null_input || console == console_kind::pipe) {
            const int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            close(null_fd);
        }
        if (console == console_kind::pipe) {
            dup2(pipe_ends[1], 1);
            dup2(pipe_ends[1], 2);
        } else {
            if (console == console_kind::null_input) redirect(out_path, 1);
            if (console != console_kind::shared_terminal) redirect(err_path, 2);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (console == console_kind::pipe) {
        // The parent must drop its write end, or reading the pipe would never reach end of file.
        close(pipe_ends[1]);
        terminal_ = pipe_ends[0];
        if (pid_ < 0) close_console();
    }
}

void valtro_process::close_console() {
    if (terminal_ >= 0) close(terminal_);
    terminal_ = -1;
}

// The object owns the directory and deletes it here, so its files must be read earlier.
valtro_process::~valtro_process() {
    if (running()) {
        kill(pid_, SIGKILL);
        wait_exit(5000);
    }
    if (terminal_ >= 0) close(terminal_);
    std::error_code ignored;
    if (!work_dir_.empty()) fs::remove_all(work_dir_, ignored);
}

std::string valtro_process::error_text() const { return read_file(work_dir_ + "/stderr.txt"); }
std::string valtro_process::output_text() const { return read_file(work_dir_ + "/stdout.txt"); }
std::string valtro_process::file_text(const std::string& name) const { return read_file(work_dir_ + "/" + name); }

std::string valtro_process::screen_text() {
    if (terminal_ < 0) return screen_;
    for (;;) {
        pollfd p{terminal_, POLLIN, 0};
        // A zero timeout takes only what is already waiting, so the read below does not block.
        if (poll(&p, 1, 0) <= 0) break;
        char chunk[4096];
        const ssize_t n = read(terminal_, chunk, sizeof chunk);
        if (n <= 0) break;
        screen_.append(chunk, static_cast<std::size_t>(n));
    }
    return screen_;
}

bool valtro_process::type(std::string_view keys) {
    if (terminal_ < 0) return false;
    return write(terminal_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

namespace {

// Whether the process's main thread blocks the signal: start-up blocks the
// shutdown signals there once its signal thread waits for them. Before
// that a signal takes its default action and the exit status tells nothing.
bool main_thread_blocks(pid_t pid, int number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        // The mask is hexadecimal with signal n in bit n - 1: SIGTERM, 15, is bit 14, so a mask of
        // 4000 shifted right by 14 gives 1.
        const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
        return (mask >> (number - 1)) & 1U;
    }
    return false;
}

bool is_shutdown_signal(int number) {
    return number == SIGINT || number == SIGTERM || number == SIGUSR1 || number == SIGUSR2 || number == SIGHUP ||
           number == SIGQUIT;
}

}  // namespace

void valtro_process::send_signal(int number) {
    if (pid_ <= 0 || status_ >= 0) return;
    if (is_shutdown_signal(number)) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (running() && !main_thread_blocks(pid_, number) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // running() in the loop may have reaped the process, and its id could then belong to another
    // one. After the deadline the signal is sent regardless.
    if (status_ < 0) kill(pid_, number);
}

int valtro_process::wait_exit(int timeout_ms) {
    // waitpid yields a status only once, so later calls answer from the stored one.
    if (status_ >= 0 || pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int raw = 0;
        const pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            // A process killed by SIGKILL, 9, gives 137.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        // Keep the terminal drained so the program never blocks on output.
        screen_text();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The id is tested first because wait_exit also returns -1 for a process that never started.
bool valtro_process::running() { return pid_ > 0 && wait_exit(0) < 0; }

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is checked before the clock, so it is tried at least once even with a zero
    // timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
