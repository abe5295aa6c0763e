/*
 * Runs a command line through std::system and collects both output streams by way of files in a
 * temporary directory, which is removed before the result is returned.
 */
#include "tests/support/shell_command.h"

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>

#include "tests/support/valtro_process.h"

namespace fs = std::filesystem;

command_result run_shell(const std::string& command, const std::string& directory) {
    const std::string capture = make_work_dir(false);
    const std::string out = capture + "/out.txt";
    const std::string err = capture + "/err.txt";
    // The parentheses make the redirections cover the whole command, so in "a; b" the output of
    // both is caught.
    const std::string line = "cd " + shell_quoted(directory) + " && (" + command + ") </dev/null >" +
                             shell_quoted(out) + " 2>" + shell_quoted(err);
    command_result result;
    const int raw = std::system(line.c_str());
    // A shell killed by signal 9 gives 137.
    if (raw != -1) result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    result.output = read_file(out);
    result.errors = read_file(err);
    fs::remove_all(capture);
    return result;
}

std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // A single quote cannot be escaped inside single quotes, so the word is closed, a quote
        // added and the word reopened: it's becomes 'it'\''s'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

bool command_exists(const std::string& name) {
    return run_shell("command -v " + shell_quoted(name), "/").status == 0;
}

bool tools_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}
