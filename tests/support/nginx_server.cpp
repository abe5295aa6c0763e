/*
 * Writes an nginx configuration into the test's directory, starts nginx on it as a child process
 * and ends that child in the destructor. The constructor does not wait for nginx, so a test calls
 * ready() before it connects. Without a binary the process id stays -1, which makes ready() false
 * at once and leaves the destructor nothing to do.
 */
#include "tests/support/nginx_server.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/loopback.h"
#include "tests/support/valtro_process.h"

namespace fs = std::filesystem;

namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that contains the placeholder
    // cannot loop forever.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string configuration(const std::string& dir, const std::string& server_block, int worker_processes) {
    std::string conf;
    // Without workers nginx serves from the one foreground process.
    conf += worker_processes > 0 ? "master_process on;\nworker_processes " + std::to_string(worker_processes) + ";\n"
                                 : "master_process off;\n";
    // With the daemon off, nginx stays the forked child, so pid_ remains the process to signal and
    // wait for.
    conf += "daemon off;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n";
    conf += "events { worker_connections 256; }\n";
    conf += "http {\n  access_log off;\n  default_type application/octet-stream;\n";
    conf += "  types { text/html html; image/png png; }\n";
    // Otherwise nginx uses the temporary directories built into it, which the user running the
    // tests may not be able to write.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        conf += "  " + std::string(temp) + "_temp_path " + dir + "/" + temp + ";\n";
    }
    conf += "  server {\n" + server_block + "\n  }\n}\n";
    return conf;
}

}  // namespace

std::string nginx_binary() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

bool nginx_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

nginx_server::nginx_server(const std::string& work_dir, const std::string& server_block, int worker_processes)
    : work_dir_(work_dir), port_(free_loopback_port()) {
    // Creates work_dir as well when it is missing, before the configuration is written there.
    fs::create_directories(root());
    std::string block = server_block;
    replace_all(block, "@PORT@", std::to_string(port_));
    replace_all(block, "@ROOT@", root());
    const std::string conf_path = work_dir_ + "/nginx.conf";
    write_file(conf_path, configuration(work_dir_, block, worker_processes));
    const std::string binary = nginx_binary();
    if (binary.empty()) return;
    pid_ = fork();
    if (pid_ == 0) {
        const std::string error_path = work_dir_ + "/error.log";
        // The -e option sets the log for errors met before the configuration is read, so they land
        // in the file error_log() returns.
        execl(binary.c_str(), binary.c_str(), "-p", work_dir_.c_str(), "-e", error_path.c_str(), "-c",
              conf_path.c_str(), static_cast<char*>(nullptr));
        // Reached when exec failed; _exit keeps the child from running the test program's exit
        // handlers and flushing its copied buffers.
        _exit(127);
    }
}

nginx_server::~nginx_server() {
    // Also covers a failed fork: kill with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

bool nginx_server::ready() { return pid_ > 0 && wait_for_listener(port_, 10000); }

std::string nginx_server::error_log() const { return read_file(work_dir_ + "/error.log"); }
