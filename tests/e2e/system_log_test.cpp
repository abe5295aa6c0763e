// Log = syslog on the real program: its entries read back from a syslog
// socket the test owns. The program runs in a mount namespace of its own
// whose /dev holds that socket as /dev/log (this needs root, as CI has).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int WAIT_MS = 15000;

// A datagram socket bound to a path, as a syslog daemon listens on /dev/log.
class syslog_socket {
public:
    explicit syslog_socket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return;
        path.copy(address.sun_path, path.size());
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~syslog_socket() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    bool valid() const { return fd_ >= 0; }
    // Every datagram until one contains the text or the wait runs out.
    bool receive_until(const std::string& text, int timeout_ms) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < give_up) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[2048];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            entries.emplace_back(buffer, static_cast<std::size_t>(n));
            if (entries.back().find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::vector<std::string> entries;

private:
    std::string path_;
    int fd_ = -1;
};

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// /dev replaced, in the program's own namespace only, by a directory with
// the null device and the test's socket as /dev/log.
std::string namespaced_start(const std::string& dir, const std::string& socket_path) {
    const std::string dev = dir + "/dev";
    return "set -e; mkdir -p " + quoted(dev) + "; touch " + quoted(dev + "/null") + " " + quoted(dev + "/log") +
           "; mount --bind /dev/null " + quoted(dev + "/null") + "; mount --bind " + quoted(socket_path) + " " +
           quoted(dev + "/log") + "; mount --rbind " + quoted(dev) + " /dev; exec " + quoted(built_program()) +
           " valtro.conf";
}

bool can_make_mount_namespaces() {
    return geteuid() == 0 && run_shell("unshare -m true", "/").status == 0;
}

TEST(system_log, entries_go_to_syslog_as_daemon_information_without_a_time_stamp_line) {
    if (!can_make_mount_namespaces()) GTEST_SKIP() << "needs root and unshare -m";
    origin_server origin(origin_server::replying("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nok"));
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    syslog_socket daemon(dir + "/log.sock");
    ASSERT_TRUE(daemon.valid());
    write_file(dir + "/valtro.conf", "Port = " + std::to_string(port) + "\nProxy = 127.0.0.1\nProxyPort = " +
                                         std::to_string(origin.port()) + "\nLog = syslog\nUnattended = yes\n");
    valtro_process relay({"-m", "/bin/sh", "-c", namespaced_start(dir, dir + "/log.sock")}, dir,
                         console_kind::null_input, "/usr/bin/unshare");
    ASSERT_TRUE(daemon.receive_until("Main thread : Server and log threads started .", WAIT_MS))
        << relay.error_text();
    const std::string started = daemon.entries.back();
    // <30>: facility daemon (3), severity information (6).
    EXPECT_EQ(started.rfind("<30>", 0), 0u) << started;
    EXPECT_NE(started.find(" valtro[" + std::to_string(relay.pid()) + "]: "), std::string::npos) << started;
    EXPECT_EQ(started.find('\n'), std::string::npos) << started;
    EXPECT_EQ(started.find('\t'), std::string::npos) << started;

    ASSERT_TRUE(wait_for_listener(port, WAIT_MS));
    owned_socket client(connect_loopback(port));
    send_text(client.get(), "GET / HTTP/1.0\r\n\r\n");
    receive_until_close(client.get(), WAIT_MS);
    EXPECT_TRUE(daemon.receive_until("Connection closed (client: ", WAIT_MS));

    relay.send_signal(SIGTERM);
    EXPECT_TRUE(daemon.receive_until("Main thread : Exit (signal 15) .", WAIT_MS));
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
    EXPECT_EQ(relay.file_text("stdout.txt"), "");
}

}  // namespace
