/*
 * Runs a child with its output and errors on two pipes and gathers both until they end or the
 * deadline passes. The pipes are read before the wait for the exit, since a child writing into a
 * full pipe would block and not finish. A late child is killed, then reaped like one that ended by
 * itself. Status -1 is left when no child could be started.
 */
#include "tests/support/program_run.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

// Searched in this order, the first hit winning, so the result does not depend on the PATH of the
// test run.
constexpr const char* binary_directories[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin",
                                              "/usr/local/bin"};

// Reads what is there; false once the pipe has ended.
bool drain(int fd, std::string& into) {
    char chunk[8192];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // An interrupted read counts as still open and is tried again; 0 bytes means the writers have
    // closed the pipe.
    return n < 0 && errno == EINTR;
}

[[noreturn]] void exec_child(const std::string& path, const std::vector<std::string>& argv, int out, int err) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(path.c_str(), args.data());
    // A failed exec thus shows up as exit status 127, not as -1.
    _exit(127);
}

// Collects both pipes until they end or the deadline passes.
bool collect(int out, int err, program_result& r, clock_type::time_point deadline) {
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        if (left <= 0) return false;
        // poll skips negative descriptors. Left in the list, an ended pipe would report its
        // hang-up at once in every round and keep the loop spinning.
        pollfd p[2] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
        if (poll(p, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
        // Tests for any event, because a hang-up can come without POLLIN and the end is seen by
        // reading.
        if (p[0].revents != 0) out_open = drain(out, r.output);
        if (p[1].revents != 0) err_open = drain(err, r.errors);
    }
    return true;
}

// A child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
int exit_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

std::string find_program(const std::string& name) {
    for (const char* dir : binary_directories) {
        const std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

std::string missing_programs(const std::vector<std::string>& names) {
    std::string missing;
    for (const auto& name : names) {
        if (find_program(name).empty()) missing += (missing.empty() ? "" : " ") + name;
    }
    return missing;
}

program_result run_program(const std::vector<std::string>& argv, int timeout_ms) {
    program_result r;
    if (argv.empty()) return r;
    const std::string path = argv[0].find('/') == std::string::npos ? find_program(argv[0]) : argv[0];
    int out[2], err[2];
    if (path.empty() || pipe(out) != 0) return r;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    const auto start = clock_type::now();
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        close(err[0]);
        exec_child(path, argv, out[1], err[1]);
    }
    // The parent must give up its write ends, or the pipes would not end when the child exits.
    close(out[1]);
    close(err[1]);
    if (pid > 0) {
        r.timed_out = !collect(out[0], err[0], r, start + std::chrono::milliseconds(timeout_ms));
        if (r.timed_out) kill(pid, SIGKILL);
        int raw = 0;
        // Waits after a kill as well, so no zombie is left; a signal to the parent restarts the
        // wait.
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        r.status = exit_status(raw);
        r.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    }
    close(out[0]);
    close(err[0]);
    return r;
}
