/*
 * Starts the program on a free loopback port in front of an upstream server, set up either by a
 * configuration file or by positional arguments. The port is chosen first, because both forms name
 * it. The constructors then wait for the listener and keep the outcome in listening_. The
 * destructor goes through stop(), so a test may stop the program earlier to get its exit status.
 */
#include "tests/support/relay_in_front.h"

#include <csignal>

#include "tests/support/loopback.h"

namespace {

std::string config_text(std::uint16_t port, std::uint16_t upstream_port, std::string_view upstream_host,
                        std::string_view extra_lines) {
    std::string text = "Port " + std::to_string(port) + "\n";
    // An upstream port of 0 leaves both proxy lines out.
    if (upstream_port != 0) {
        text += "Proxy " + std::string(upstream_host) + "\nProxyPort " + std::to_string(upstream_port) + "\n";
    }
    return text + "Log valtro.log\n" + std::string(extra_lines);
}

std::vector<std::string> config_arguments(const std::string& work_dir, const std::string& text) {
    // The file is written while the arguments are being built, so it is there before the process
    // starts. The relative name relies on the process running in work_dir.
    write_file(work_dir + "/valtro.cfg", text);
    return {"valtro.cfg"};
}

std::vector<std::string> positional_arguments(std::uint16_t port, std::uint16_t upstream_port,
                                              const std::vector<std::string>& rest) {
    std::vector<std::string> arguments{std::to_string(port), "127.0.0.1", std::to_string(upstream_port)};
    arguments.insert(arguments.end(), rest.begin(), rest.end());
    return arguments;
}

}  // namespace

relay_in_front::relay_in_front(const std::string& work_dir, std::uint16_t upstream_port, std::string_view extra_lines,
                               std::string_view upstream_host)
    : port_(free_loopback_port()),
      process_(config_arguments(work_dir, config_text(port_, upstream_port, upstream_host, extra_lines)), work_dir) {
    listening_ = wait_for_listener(port_, wait_ms);
}

relay_in_front::relay_in_front(const std::string& work_dir, std::uint16_t upstream_port,
                               const std::vector<std::string>& arguments)
    : port_(free_loopback_port()), process_(positional_arguments(port_, upstream_port, arguments), work_dir) {
    listening_ = wait_for_listener(port_, wait_ms);
}

relay_in_front::~relay_in_front() { stop(); }

std::string relay_in_front::url(std::string_view path) const {
    // The path is appended as it is, so it must bring its own leading slash.
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> relay_in_front::urls(const std::vector<std::string>& paths) const {
    std::vector<std::string> all;
    // Keeps the order of the paths, so body i from fetch_with_one_curl belongs to path i.
    for (const std::string& path : paths) all.push_back(url(path));
    return all;
}

int relay_in_front::stop() {
    // Signals once: when the destructor follows a test's own stop(), it asks for the exit again
    // without sending another SIGTERM.
    if (!stopped_) {
        process_.send_signal(SIGTERM);
        stopped_ = true;
    }
    return process_.wait_exit(wait_ms);
}
