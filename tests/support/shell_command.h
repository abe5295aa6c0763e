// Shell commands for tests that drive the build, install and packaging
// tools as a person types them.
#pragma once

#include <string>

struct command_result {
    int status = -1;  // exit status, 128 + n for signal n, -1 when not run
    std::string output;
    std::string errors;
};

// Runs the command with /bin/sh in the directory, standard input from
// /dev/null; standard output and error are collected apart.
command_result run_shell(const std::string& command, const std::string& directory);

// The text as one word for the shell.
std::string shell_quoted(const std::string& text);

// True when the command is found on PATH.
bool command_exists(const std::string& name);

// True under CI (CI=true): a missing tool fails a test there instead of
// skipping it.
bool tools_required();
