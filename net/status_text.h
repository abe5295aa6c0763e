// The texts the status port answers with: the counters in the Prometheus
// text format, and a small HTML page of the same for a browser.
#pragma once

#include <cstdint>
#include <string>

#include "counters/traffic_counters.h"

// The numbers of one moment, read once so that both texts agree.
struct status_numbers {
    std::uint64_t connections_open = 0;
    std::uint64_t connections_accepted = 0;
    std::uint64_t connections_refused = 0;
    std::uint64_t bytes_from_client = 0;
    std::uint64_t bytes_to_upstream = 0;
    std::uint64_t bytes_from_upstream = 0;
    std::uint64_t bytes_to_client = 0;
    std::uint64_t responses_translated = 0;
    std::uint64_t responses_converted = 0;
    std::uint64_t responses_passed = 0;
    std::uint64_t time_outs_request = 0;
    std::uint64_t time_outs_idle = 0;
    std::uint64_t log_lines_dropped = 0;
};

status_numbers read_status_numbers(const traffic_counters& n, std::uint64_t log_lines_dropped);

// Every metric with its # HELP and # TYPE lines, each line ending in "\n".
std::string metrics_text(const status_numbers& numbers);

// The page in UTF-8, declaring the charset it is given.
std::string status_page_utf8(const status_numbers& numbers, const std::string& charset);

// UTF-8 text (ASCII and two-byte characters) in a code page: UTF-8 stays as
// it is, a single-byte page gets its byte for each character, '?' where it
// lacks one.
std::string in_codepage(const std::string& utf8, int codepage);
