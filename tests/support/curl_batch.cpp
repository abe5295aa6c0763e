/*
 * Builds one curl command line for the whole list, runs it through a shell, then reads the
 * connection counts and the bodies back from files in the directory.
 */
#include "tests/support/curl_batch.h"

#include <sstream>

#include "tests/support/valtro_process.h"

curl_batch fetch_with_one_curl(const std::string& dir, const std::string& options,
                               const std::vector<std::string>& urls) {
    std::string command = "curl " + options + " -D " + dir + "/headers.txt -w '%{num_connects}\\n'";
    for (std::size_t i = 0; i < urls.size(); ++i) command += " " + urls[i] + " -o " + dir + "/body" + std::to_string(i);
    curl_batch batch;
    batch.run = run_shell(command + " > " + dir + "/connects.txt", dir);
    std::istringstream counts(read_file(dir + "/connects.txt"));
    // curl writes one count per transfer, so three URLs over one kept connection give 1, 0 and 0,
    // which sum to 1.
    for (int n; counts >> n;) batch.connections += n;
    for (std::size_t i = 0; i < urls.size(); ++i) batch.bodies.push_back(read_file(dir + "/body" + std::to_string(i)));
    return batch;
}
