// Runs an installed program (curl, openssl) as a child with
// a deadline, collecting what it printed.
#pragma once

#include <string>
#include <vector>

// The program's path in the system's binary directories, or empty when it is
// not installed.
std::string find_program(const std::string& name);
// Space-separated names of the programs that are not installed; empty when
// all are.
std::string missing_programs(const std::vector<std::string>& names);

struct program_result {
    int status = -1;         // exit status, 128 + n for signal n, -1 when it could not start
    bool timed_out = false;  // killed at the deadline
    double seconds = 0;      // time from start to exit
    std::string output;      // standard output
    std::string errors;      // standard error
};

// Runs argv[0] (looked up by find_program when it has no slash) with the
// rest as its arguments and /dev/null as standard input; kills it once
// `timeout_ms` have passed.
program_result run_program(const std::vector<std::string>& argv, int timeout_ms);
