/*
 * Decides which form a command line has and reads the positional form into process, options and
 * settings. command_line_form_of comes first: the readers and checked_file_name index argv without
 * checking, relying on the argument counts it has established. Positions 1 to 6 must be present,
 * while later ones fall back to defaults. The rest prints the usage and version texts and detaches
 * the standard streams for unattended running.
 */
#include "control/command_line.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "codepage/charset_labels.h"
#include "codepage/codepage.h"
#include "control/number_text.h"
#include "control/settings.h"

namespace {

// Argument n (1-based) as a number, or the fallback when absent.
std::int32_t number_at(int argc, char** argv, int n, std::int32_t fallback) {
    // argc counts the program name too, so argument n exists exactly when n < argc.
    return n < argc ? number_from_text(argv[n]) : fallback;
}

// A charset label names its page; any other text is read as a number, as
// it always was.
std::int32_t positional_page(const char* argument) {
    // options.UserCharset takes part in the label lookup, so it must have its value before
    // positions 4 and 5 are read.
    const int labelled = codepage_from_label(argument, options.UserCharset);
    return labelled != CODEPAGE_UNKNOWN ? labelled : codepage_from_number(number_from_text(argument));
}

// The browser's page may also be Latin letters, which no server's page is.
std::int32_t positional_client_page(const char* argument) {
    const int labelled = codepage_from_label(argument, options.UserCharset);
    return labelled != CODEPAGE_UNKNOWN ? labelled : client_codepage_from_number(number_from_text(argument));
}

std::int32_t flag_of(std::int32_t number) { return number != 0 ? 1 : 0; }

bool is_argument(const char* argument, const char* text) { return std::strcmp(argument, text) == 0; }

}  // namespace

// Valid only after command_line_form_of returned check, which requires exactly two arguments.
const char* checked_file_name(char** argv) { return argv[2]; }

// Standard streams point at /dev/null instead of being closed, so that no
// later socket ever receives the number of a standard stream.
void silence_standard_streams() {
    // Text still buffered would otherwise be written to /dev/null after the switch and be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    dup2(null_fd, STDIN_FILENO);
    // If a standard stream was closed at the start, open may have returned its number, 0 to 2;
    // closing that would undo the redirection.
    if (null_fd > STDERR_FILENO) close(null_fd);
}

// A bare "--" does not count, so as the only argument it is taken for a file name.
bool starts_with_dashes(const char* argument) { return std::strncmp(argument, "--", 2) == 0 && argument[2] != '\0'; }

command_line_form command_line_form_of(int argc, char** argv) {
    const int arguments = argc - 1;
    // The exact words are tested before the general "--" test below, which would otherwise claim
    // --help, --version and --check as named options.
    if (arguments >= 1 && (is_argument(argv[1], "--help") || is_argument(argv[1], "-h"))) {
        return command_line_form::help;
    }
    // Only when it stands alone; with more arguments after it, the line falls through to the named
    // form.
    if (arguments == 1 && is_argument(argv[1], "--version")) return command_line_form::version;
    if (arguments >= 1 && (is_argument(argv[1], "--check") || is_argument(argv[1], "-t"))) {
        return arguments == 2 ? command_line_form::check : command_line_form::wrong;
    }
    if (arguments >= 1 && starts_with_dashes(argv[1])) return command_line_form::named;
    if (arguments == 1) return command_line_form::config_file;
    // Two to five arguments without leading dashes match no form and end as wrong.
    if (arguments >= MIN_POSITIONAL_ARGUMENTS && arguments <= MAX_POSITIONAL_ARGUMENTS) {
        return command_line_form::positional;
    }
    return command_line_form::wrong;
}

void print_usage(std::FILE* out, const char* program) {
    std::fprintf(out,
                 "Usage: %s port proxy proxy_port from_codepage to_codepage flag_all_translate "
                 "flag_hex_translate flag_header_priority flag_replace_mime flag_replace_meta logfile_name "
                 "flag_ansi flag_unattended_mode send_buffer_size receive_buffer_size\n or\n %s config_file_name\n"
                 " or\n %s [--listen [ADDR:]PORT] [--upstream HOST[:PORT]] [--from PAGE] [--to PAGE] "
                 "[--config FILE] [--KEYWORD=VALUE ...]\n"
                 " or\n %s --check FILE   (also -t FILE: report every error in FILE, serve nothing)\n"
                 "PAGE is 0, 1251, 8859, 866, 1, 65001 or a charset name such as koi8-r or windows-1251; "
                 "KEYWORD is any configuration keyword.\n",
                 program, program, program, program);
}

void print_version(std::FILE* out) { std::fprintf(out, "valtro %s\n", VALTRO_VERSION); }

void read_positional_addresses(char** argv) {
    process.listen_port = port_from_number(number_from_text(argv[1]));
    // options.Port receives the converted port, not the raw number, so both records agree;
    // ProxyPort is treated the same way below.
    options.Port = process.listen_port;
    options.Proxy = argv[2];
    process.proxy_port = port_from_number(number_from_text(argv[3]));
    options.ProxyPort = process.proxy_port;
}

void read_positional_settings(int argc, char** argv) {
    settings.from_codepage = positional_page(argv[4]);
    settings.to_codepage = positional_client_page(argv[5]);
    const std::int32_t all = flag_of(number_from_text(argv[6]));
    settings.translate_all = all;
    // Left out, position 7 becomes the opposite of position 6: 0 there gives 1 here, and any other
    // number gives 0.
    settings.translate_hex = flag_of(number_at(argc, argv, 7, all == 0 ? 1 : 0));
    settings.search_order = number_at(argc, argv, 8, 4);
    settings.mime_cut_mode = number_at(argc, argv, 9, 2);
    settings.meta_cut_mode = number_at(argc, argv, 10, 0);
    // Without position 11, options.Log keeps what it held before the call.
    if (11 < argc) options.Log = argv[11];
    options.Ansi = flag_of(number_at(argc, argv, 12, 0));
    options.Unattended = flag_of(number_at(argc, argv, 13, 0));
    // -1 is also the default of SendBuffer and ReceiveBuffer in the configuration table.
    options.SendBuffer = number_at(argc, argv, 14, -1);
    options.ReceiveBuffer = number_at(argc, argv, 15, -1);
    // These three have no position, so they are set to the values the configuration table gives as
    // defaults; 2 is left for start-up to resolve.
    options.ReplaceHost = 2;
    options.HostName = "localhost";
    options.HostIp = "127.0.0.1";
}
