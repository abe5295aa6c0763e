// The configuration files shipped with the program: the sample in the data
// directory names every keyword and sets exactly the defaults, and the
// service's copy differs only in running unattended with a log file.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/config.h"
#include "regexp/regexp.h"

#ifndef VALTRO_SAMPLE_CONFIG
#error "VALTRO_SAMPLE_CONFIG must name dist/valtro.cfg"
#endif
#ifndef VALTRO_SERVICE_CONFIG
#error "VALTRO_SERVICE_CONFIG must name the generated service configuration"
#endif

namespace {

std::string file_text(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// Parses the file into the options; the line of the first error, or 0.
int parse_file(const char* path) {
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return -1;
    const int line = parse_config(file, config_keywords.data(), CONFIG_KEYWORD_COUNT);
    std::fclose(file);
    return line;
}

bool holds_default(const config_keyword& row) {
    if (is_text_kind(row.value_type)) return *row.text_target == row.default_text;
    return *row.number_target == row.default_number;
}

std::string value_text(const config_keyword& row) {
    return is_text_kind(row.value_type) ? *row.text_target : std::to_string(*row.number_target);
}

bool matches(const char* pattern, const std::string& line) {
    const regexp_ptr compiled(regexp_compile(pattern));
    if (!compiled) return false;
    match_record record;
    match_record_init(&record, compiled.get());
    return regexp_match(&record, line.c_str()) == 1;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
}

// The values that are not the default: the sample listens on HostIp
// (loopback) alone, so nothing is open to the network until its owner says so,
// and the installed relay runs the event loop, one worker per processor.
bool listens_on_loopback_only() { return options.MultiHomed == 1 && options.HostIp == "127.0.0.1"; }

TEST(sample_config, sets_every_option_to_its_default_but_listens_on_loopback) {
    ASSERT_FALSE(file_text(VALTRO_SAMPLE_CONFIG).empty());
    ASSERT_EQ(parse_file(VALTRO_SAMPLE_CONFIG), 0);
    EXPECT_TRUE(listens_on_loopback_only());
    for (const config_keyword& row : config_keywords) {
        if (row.number_target == &options.Workers) continue;
        if (row.number_target == &options.MultiHomed) continue;
        EXPECT_TRUE(holds_default(row)) << row.pattern << " = " << value_text(row);
    }
    EXPECT_EQ(options.Workers, COUNT_AUTO);
}

// A keyword the sample cannot set to its default (ReplaceHost) is shown as
// a comment line "; Keyword = value".
TEST(sample_config, names_every_keyword) {
    const std::vector<std::string> lines = lines_of(file_text(VALTRO_SAMPLE_CONFIG));
    for (const config_keyword& row : config_keywords) {
        bool named = false;
        for (const std::string& line : lines) {
            const std::string uncommented = line.rfind("; ", 0) == 0 ? line.substr(2) : line;
            named = named || matches(row.pattern, uncommented);
        }
        EXPECT_TRUE(named) << row.pattern;
    }
}

TEST(sample_config, the_service_copy_runs_unattended_logging_to_the_system_log) {
    ASSERT_EQ(parse_file(VALTRO_SERVICE_CONFIG), 0);
    EXPECT_EQ(options.Unattended, 1);
    EXPECT_EQ(options.Log, "syslog");
    EXPECT_EQ(options.Workers, COUNT_AUTO);
    EXPECT_TRUE(listens_on_loopback_only());
    for (const config_keyword& row : config_keywords) {
        if (row.number_target == &options.Unattended || row.text_target == &options.Log) continue;
        if (row.number_target == &options.Workers) continue;
        if (row.number_target == &options.MultiHomed) continue;
        EXPECT_TRUE(holds_default(row)) << row.pattern << " = " << value_text(row);
    }
}

}  // namespace
