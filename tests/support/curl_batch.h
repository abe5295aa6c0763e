// Several URLs through one curl, which keeps one connection alive between
// them when it can, as a browser loading a page and its parts does.
#pragma once

#include <string>
#include <vector>

#include "tests/support/shell_command.h"

struct curl_batch {
    command_result run;
    int connections = 0;              // the connections curl opened in all
    std::vector<std::string> bodies;  // each as it came, in the order asked
};

// Every header curl got goes to <dir>/headers.txt, body i to <dir>/body<i>.
curl_batch fetch_with_one_curl(const std::string& dir, const std::string& options,
                               const std::vector<std::string>& urls);
