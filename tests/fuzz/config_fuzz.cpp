// The configuration parser over whole file contents. Checks that parsing
// ends with a piece number inside the file, keeps every text option within
// its row's length, and that a second parse of the same contents gives the
// same options.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/config.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

int parse_contents(const std::uint8_t* data, std::size_t size) {
    // fmemopen wants a buffer it may treat as its own.
    std::vector<char> contents(data, data + size);
    std::FILE* file = fmemopen(contents.data(), contents.size(), "r");
    if (!file) return -1;
    const int result = parse_config(file, config_keywords.data(), CONFIG_KEYWORD_COUNT);
    std::fclose(file);
    return result;
}

std::vector<std::string> text_options() {
    std::vector<std::string> texts;
    for (const auto& row : config_keywords)
        if (row.text_target) texts.push_back(*row.text_target);
    return texts;
}

std::vector<std::int32_t> number_options() {
    std::vector<std::int32_t> numbers;
    for (const auto& row : config_keywords)
        if (row.number_target) numbers.push_back(*row.number_target);
    return numbers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int result = parse_contents(data, size);
    if (result < 0) return 0;
    // Pieces are at most 127 bytes, so there are no more than the bytes.
    check(static_cast<std::size_t>(result) <= size);
    for (const auto& row : config_keywords) {
        if (row.text_target && row.maximum_length > 0)
            check(row.text_target->size() < static_cast<std::size_t>(row.maximum_length));
    }
    const auto texts = text_options();
    const auto numbers = number_options();
    check(parse_contents(data, size) == result);
    check(text_options() == texts && number_options() == numbers);
    return 0;
}
