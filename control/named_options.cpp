/*
 * Fills the options from a command line of named arguments, from a configuration file, or from
 * both. read_named_options stores the defaults, splits the arguments into names and values, reads
 * the configuration file and then applies the remaining options over it. The short names are
 * translated into configuration keywords, and other names are looked up in the same table, so
 * values from the command line all go through set_config_value. An error is printed and reading
 * goes on, with the returned flag telling whether there was one.
 */
#include "control/named_options.h"

#include <string>
#include <string_view>
#include <vector>

#include "control/config.h"
#include "control/settings.h"

namespace {

constexpr int KEYWORD_ROWS = static_cast<int>(config_keywords.size());

// The views point into argv and hold no copy, so they are valid only as long as the argument texts
// are.
struct named_option {
    std::string_view name;   // without the leading "--"
    std::string_view value;  // after '=' or the next argument
    bool has_value = false;
    bool is_option = true;   // false: a bare word where an option belongs
};

// The keyword must be in the table, as the found row is dereferenced at once; text typed by the
// user is looked up in apply_named instead, where a missing row is reported.
const config_keyword& row_named(const char* keyword) {
    return *find_config_keyword(config_keywords.data(), KEYWORD_ROWS, keyword);
}

bool set_named(const char* keyword, std::string_view value, std::string& message) {
    return set_config_value(row_named(keyword), value, message);
}

// [ADDR:]PORT: an address binds the listening socket to it alone.
bool set_listen(std::string_view value, std::string& message) {
    // Splitting at the last colon keeps those inside an address: "[::1]:8080" gives "[::1]" and
    // "8080".
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return set_named("Port", value, message);
    if (!set_named("HostIp", value.substr(0, colon), message)) return false;
    options.MultiHomed = 1;
    return set_named("Port", value.substr(colon + 1), message);
}

// HOST[:PORT].
bool set_upstream(std::string_view value, std::string& message) {
    const std::size_t colon = value.rfind(':');
    // Without a colon, substr up to npos is the whole text, and ProxyPort keeps the value it had.
    if (!set_named("Proxy", value.substr(0, colon), message)) return false;
    return colon == std::string_view::npos || set_named("ProxyPort", value.substr(colon + 1), message);
}

bool apply_named(const named_option& option, std::string& message) {
    if (!option.has_value) {
        message = "a value is needed .";
        return false;
    }
    if (option.name == "listen") return set_listen(option.value, message);
    if (option.name == "upstream") return set_upstream(option.value, message);
    if (option.name == "from") return set_named("FromCharset", option.value, message);
    if (option.name == "to") return set_named("ToCharset", option.value, message);
    // The file was already read in the first pass of read_named_options; accepting the name here
    // keeps it from being reported as unknown.
    if (option.name == "config") return true;
    const config_keyword* row = find_config_keyword(config_keywords.data(), KEYWORD_ROWS, option.name);
    if (row == nullptr) {
        message = "no such option .";
        return false;
    }
    return set_config_value(*row, option.value, message);
}

bool is_boolean_keyword(std::string_view name) {
    const config_keyword* row = find_config_keyword(config_keywords.data(), KEYWORD_ROWS, name);
    return row != nullptr && row->value_type == CFG_BOOL;
}

// "--name=value", "--name value", or a bare "--BooleanKeyword" for yes.
// Null name when the argument is not an option at all.
named_option option_at(int argc, char** argv, int& i) {
    const std::string_view argument(argv[i]);
    // A lone "--" has no name and counts as a bare word.
    if (argument.size() < 3 || argument.substr(0, 2) != "--") return {argument, {}, false, false};
    const std::string_view text = argument.substr(2);
    // The first '=' ends the name, so a value may contain more of them: "--Log=a=b" gives "a=b".
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos) return {text.substr(0, equals), text.substr(equals + 1), true};
    // Only a leading "--" marks the next argument as an option, so "--ReplaceMime -1" takes -1 as
    // its value. A value that itself begins with "--" needs the '=' form.
    const bool next_is_value = i + 1 < argc && std::string_view(argv[i + 1]).substr(0, 2) != "--";
    // The implied yes applies only at the end or before another option; a bare word after a
    // boolean keyword is taken as its value.
    if (!next_is_value && is_boolean_keyword(text)) return {text, "yes", true};
    if (!next_is_value) return {text, {}, false};
    // i is the caller's loop counter, so this step keeps the value from being read again as an
    // argument.
    ++i;
    return {text, argv[i], true};
}

std::vector<named_option> options_of(int argc, char** argv) {
    std::vector<named_option> all;
    for (int i = 1; i < argc; ++i) all.push_back(option_at(argc, argv, i));
    return all;
}

void report_option(std::FILE* out, const named_option& option, const std::string& message) {
    // %s needs a terminated string, which a view into "name=value" is not.
    const std::string name(option.name);
    if (option.is_option) {
        std::fprintf(out, "Error in option --%s : %s\n", name.c_str(), message.c_str());
    } else {
        std::fprintf(out, "Error in arguments : '%s' is not an option (--NAME=VALUE or --NAME VALUE) .\n",
                     name.c_str());
    }
}

}  // namespace

bool read_reported_config_file(const char* name, std::FILE* out) {
    std::FILE* file = std::fopen(name, "r");
    if (file == nullptr) {
        std::fputs("Can't open config file\n", out);
        return false;
    }
    std::vector<config_error> errors;
    parse_config(file, config_keywords.data(), KEYWORD_ROWS, &errors);
    std::fclose(file);
    for (const config_error& e : errors) {
        std::fprintf(out, "Error in config file %s (line %d) : %s\n", name, e.line, e.message.c_str());
    }
    // An empty list is the only sign of success, so every parse error must have been added to it.
    return errors.empty();
}

bool read_named_options(int argc, char** argv, std::FILE* out) {
    // Without a --config argument no file is parsed, and this is what gives unnamed options their
    // values.
    store_config_defaults(config_keywords.data(), KEYWORD_ROWS);
    const std::vector<named_option> all = options_of(argc, argv);
    bool good = true;
    bool file_read = false;
    for (const named_option& option : all) {
        // A --config without a value is passed over here and reported by the second loop.
        if (option.name != "config" || !option.has_value) continue;
        // A second file would start from the defaults again and undo the first.
        if (file_read) {
            report_option(out, option, "only one configuration file can be read .");
            good = false;
            continue;
        }
        file_read = true;
        const std::string name(option.value);
        good = read_reported_config_file(name.c_str(), out) && good;
    }
    for (const named_option& option : all) {
        std::string message;
        // A bare word gets here with an empty message; report_option has a text of its own for it.
        if (option.is_option && apply_named(option, message)) continue;
        good = false;
        report_option(out, option, message);
    }
    return good;
}
