/*
 * Runs squid as a child process out of a temporary directory that holds its configuration and
 * logs. The constructor picks a port, writes the configuration and forks; ready() must then be
 * awaited, since the constructor returns before squid listens. The destructor ends the process
 * first and removes the directory afterwards, while squid can no longer write to it.
 */
#include "tests/support/squid_server.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/program_run.h"
#include "tests/support/loopback.h"
#include "tests/support/valtro_process.h"

namespace fs = std::filesystem;

namespace {

// Nothing but plain forwarding: no cache, no ICP/HTCP, no pinger, and the
// name server on loopback, so that squid sends nothing off this machine.
std::string configuration(const std::string& dir, std::uint16_t port) {
    return "http_port 127.0.0.1:" + std::to_string(port) + "\n"
           "http_access allow all\n"
           "cache deny all\n"
           "cache_mem 8 MB\n"
           "pid_filename " + dir + "/squid.pid\n"
           "access_log stdio:" + dir + "/access.log\n"
           "cache_log " + dir + "/cache.log\n"
           "cache_store_log none\n"
           "coredump_dir " + dir + "\n"
           "netdb_filename none\n"
           "logfile_rotate 0\n"
           "pinger_enable off\n"
           "icp_port 0\n"
           "htcp_port 0\n"
           "dns_nameservers 127.0.0.1\n"
           "visible_hostname valtro-test\n"
           "shutdown_lifetime 0 seconds\n";
}

bool wait_exit(pid_t pid, int timeout_ms) {
    return wait_until([&] {
        int status = 0;
        // waitpid gives 0 while the child runs. Its pid means it ended and was reaped, and -1 that
        // there is nothing to wait for; both end the wait.
        return waitpid(pid, &status, WNOHANG) != 0;
    }, timeout_ms);
}

}  // namespace

squid_server::squid_server() : port_(free_loopback_port()) {
    const std::string binary = find_program("squid");
    std::string pattern = (fs::temp_directory_path() / "valtro-squid-XXXXXX").string();
    // mkdtemp fills in the X's in place. On either failure pid_ stays -1, so ready() is false and
    // the destructor signals nothing.
    if (binary.empty() || mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    // Started as root, squid works as its own unprivileged user, which must
    // write its logs here.
    chmod(dir_.c_str(), 0777);
    const std::string conf = dir_ + "/squid.conf";
    write_file(conf, configuration(dir_, port_));
    pid_ = fork();
    if (pid_ == 0) {
        const int out = open((dir_ + "/output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        // With -N squid stays in this process, so pid_ is the process the destructor's signals
        // must reach.
        execl(binary.c_str(), binary.c_str(), "-N", "-f", conf.c_str(), static_cast<char*>(nullptr));
        // Reached when exec failed; _exit leaves the test's exit handlers and buffered output,
        // copied by fork, alone.
        _exit(127);
    }
}

squid_server::~squid_server() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!wait_exit(pid_, 3000)) {
            kill(pid_, SIGKILL);
            wait_exit(pid_, 3000);
        }
    }
    // With an error code remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

bool squid_server::ready() { return pid_ > 0 && wait_for_listener(port_, 15000); }

std::string squid_server::log() const {
    return read_file(dir_ + "/output.txt") + read_file(dir_ + "/cache.log");
}
