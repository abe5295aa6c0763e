/*
 * Runs openssl s_server as a child process and talks to it through a pipe and files. What type()
 * writes into the pipe reaches the server's standard input, which it sends to its client; what it
 * prints lands in out.txt, read back by output(). Call ready() before connecting, as the
 * constructor does not wait for the listener.
 */
#include "tests/support/tls_peer.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/loopback.h"
#include "tests/support/valtro_process.h"

namespace {

// In the child: the pipe as standard input, output and errors into files.
[[noreturn]] void exec_server(const std::string& dir, int input, const std::vector<std::string>& arguments) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(input, 0);
    const int out = open((dir + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    std::vector<char*> argv;
    // The pointers borrow from arguments, which lives until exec replaces the process.
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

}  // namespace

tls_peer::tls_peer(const std::string& cert, const std::string& key, std::vector<std::string> extra,
                   const std::string& dir, int connections)
    : dir_(dir.empty() ? make_work_dir(false) : dir), port_(free_loopback_port()) {
    std::vector<std::string> arguments = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                          "-cert", cert, "-key", key, "-naccept", std::to_string(connections)};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        // A copy of the write end left open in the child would keep its own standard input from
        // ever reaching its end.
        close(pipe_ends[1]);
        exec_server(dir_, pipe_ends[0], arguments);
    }
    close(pipe_ends[0]);
    input_ = pipe_ends[1];
}

tls_peer::~tls_peer() {
    // Ends the server's input before the signal; waitpid then reaps it, so no zombie stays.
    if (input_ >= 0) close(input_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

bool tls_peer::ready() { return pid_ > 0 && wait_for_listener(port_, 10000); }

bool tls_peer::type(std::string_view text) {
    // A partial write counts as failure.
    return input_ >= 0 && write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string tls_peer::output() const { return read_file(dir_ + "/out.txt"); }
