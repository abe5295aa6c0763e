#include "control/startup.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "control/command_line.h"
#include "control/console_menu.h"
#include "control/named_options.h"
#include "control/number_text.h"
#include "control/settings.h"
#include "control/shutdown.h"
#include "log/log.h"
#include "net/listener.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "stream/link_rewrite.h"
#include "stream/protocol_patterns.h"
#include "tls/tls_client.h"

namespace {

constexpr int MIN_CUT_MODE = -1;
constexpr int MAX_CUT_MODE = 2;
constexpr int MAX_SEARCH_ORDER = 4;
constexpr const char* SCREEN_LOG_NAME = "valtro.log";

bool equals_ignoring_case(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

[[noreturn]] void exit_early(int code) {
    socket_library_cleanup();
    std::exit(code);
}

// The configuration file, or the named options with their files.
void read_keyword_options(command_line_form form, int argc, char** argv) {
    const bool good = form == command_line_form::config_file ? read_reported_config_file(argv[1], stderr)
                                                             : read_named_options(argc, argv, stderr);
    if (!good) std::exit(1);
    process.listen_port = port_from_number(options.Port);
    process.proxy_port = port_from_number(options.ProxyPort);
}

// A name, a dotted address (never looked up) or, for the upstream host only,
// "localhost" in any case.
bool resolve_host(const std::string& text, bool localhost_rule, std::uint32_t* address) {
    if (localhost_rule && equals_ignoring_case(text, "localhost")) {
        *address = ipv4_loopback_be();
        return true;
    }
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        *address = dotted_to_ipv4(text.c_str());
        return true;
    }
    return resolve_host_ipv4(text.c_str(), address);
}

std::uint32_t choose_bind_address() {
    std::uint32_t address = ipv4_any_be();
    if (options.MultiHomed != 0 && !resolve_host(options.HostIp, false, &address)) {
        std::fprintf(stderr, "Current host address %s is unknown\n", options.HostIp.c_str());
        exit_early(-1);
    }
    return address;
}

void fill_settings_from_options() {
    settings.translate_all = options.AllTranslate;
    settings.translate_hex = options.HexTranslate;
    settings.from_codepage = codepage_from_number(options.FromCharset);
    settings.to_codepage = codepage_from_number(options.ToCharset);
    settings.search_order = options.Order;
    settings.mime_cut_mode = options.ReplaceMime;
    settings.meta_cut_mode = options.ReplaceMeta;
    settings.lacking_mode = options.LackingCharacters;
}

// Values beyond the label tables would index them; an unknown cut mode acts
// as "pass", an unknown search order uses no declaration.
void limit_mode_settings() {
    const auto cut = [](std::atomic<std::int32_t>& mode) {
        if (mode < MIN_CUT_MODE || mode > MAX_CUT_MODE) mode = -1;
    };
    cut(settings.mime_cut_mode);
    cut(settings.meta_cut_mode);
    if (settings.search_order < 0 || settings.search_order > MAX_SEARCH_ORDER) settings.search_order = 0;
}

void resolve_replace_host() {
    if (options.ReplaceHost == 2) options.ReplaceHost = settings.translate_all == 0 ? 1 : 0;
}

bool is_null_device(const std::string& name) {
    return equals_ignoring_case(name, "nul") || equals_ignoring_case(name, "null") ||
           equals_ignoring_case(name, "/dev/null");
}

// With the log on standard error and the status screen on the same
// terminal, entries would land in the middle of the menu: while the screen
// is shown the log goes to a file in the current directory instead. Null
// when that does not apply or the file cannot be opened (then the log stays
// on standard error).
std::FILE* log_file_beside_screen() {
    if (options.Unattended != 0 || !output_and_errors_on_terminal()) return nullptr;
    std::FILE* file = std::fopen(SCREEN_LOG_NAME, "a");
    if (file != nullptr) {
        std::fprintf(stderr, "Startup : Log goes to %s while the status screen is shown .\n", SCREEN_LOG_NAME);
    }
    return file;
}

void choose_log_file() {
    if (equals_ignoring_case(options.Log, "stderr")) {
        std::FILE* beside_screen = log_file_beside_screen();
        log_configure(beside_screen != nullptr ? beside_screen : stderr, options.Unattended == 0);
        return;
    }
    if (options.Unattended != 0 && is_null_device(options.Log)) {
        log_configure(stderr, false);
        return;
    }
    std::FILE* file = std::fopen(options.Log.c_str(), "a");
    if (file == nullptr) {
        log_configure(stderr, false);
        options.Unattended = 1;
        std::fprintf(stderr, "Can't open log file '%s'\n", options.Log.c_str());
        shutdown_process(-1);
    }
    log_configure(file, true);
}

void load_codepage_files() {
    for (int i = 0; i < CODEPAGE_FILE_COUNT; ++i) {
        if (!load_codepage_file(i, codepage_file_names[i])) shutdown_process(4);
    }
    // The UTF-8 conversions read every page's full mapping.
    if (!build_unicode_pages(codepage_data)) std::fputs("Codepage file tmp_866.cdp maps too many rows\n", stderr);
}

// "Cannot listen on 0.0.0.0:8080 : address already in use (98)": what
// failed, where, and why, while the error code is fresh.
void report_listen_failure(const char* what, std::uint32_t bind_address) {
    const int error = socket_last_error();
    char address[16];
    ipv4_to_dotted(bind_address, address, sizeof address);
    char reason[128];
    std::fprintf(stderr, "%s %s:%d : %s (%d)\n", what, address, static_cast<int>(process.listen_port),
                 socket_error_reason(error, reason, sizeof reason), error);
}

void open_listen_socket(std::uint32_t bind_address) {
    process.listen_socket = socket_create_tcp();
    if (process.listen_socket == NO_SOCKET) {
        report_listen_failure("Cannot create a socket to listen on", bind_address);
        shutdown_process(-1);
    }
    socket_set_reuse_address(process.listen_socket);
    socket_set_keepalive(process.listen_socket);
    if (!socket_bind_ipv4(process.listen_socket, bind_address, process.listen_port) ||
        !socket_listen(process.listen_socket, options.InputQueue)) {
        report_listen_failure("Cannot listen on", bind_address);
        shutdown_process(-1);
    }
}

void start_log_thread() {
    if (!logging_is_on()) return;
    if (!start_thread(log_writer, &settings.log_thread)) {
        std::fputs("Startup : _beginthread (fork) error (at run log thread).", stderr);
        shutdown_process(-1);
    }
}

void start_server_thread() {
    if (!start_thread(accept_clients, nullptr)) {
        log_message("Startup : _beginthread (fork) error (at run server thread).");
        shutdown_process(-1);
    }
}

// The server thread is blocked in accept: shutting the listening socket down
// wakes it, and it ends on seeing exit_requested.
void stop_server_thread() {
    settings.exit_requested = 1;
    socket_shutdown_both(process.listen_socket);
}

// The wrong count, --help and --version end here: the usage text on
// standard error with status 1, or the answer on standard output with 0.
void answer_without_running(command_line_form form, const char* program) {
    if (form == command_line_form::wrong) {
        print_usage(stderr, program);
        std::exit(1);
    }
    if (form == command_line_form::help) {
        print_usage(stdout, program);
        std::exit(0);
    }
    if (form == command_line_form::version) {
        print_version(stdout);
        std::exit(0);
    }
}

// --check FILE: every error on standard error, status 1 when there is one.
void check_without_running(command_line_form form, char** argv) {
    if (form != command_line_form::check) return;
    const char* name = checked_file_name(argv);
    const bool good = read_reported_config_file(name, stderr);
    if (good) std::printf("Config file %s is correct .\n", name);
    std::exit(good ? 0 : 1);
}

// Options from the file or the arguments into settings, the upstream host
// resolved and host_line built; returns the bind address.
std::uint32_t read_options(command_line_form form, int argc, char** argv) {
    const bool by_keyword = form == command_line_form::config_file || form == command_line_form::named;
    if (by_keyword) {
        read_keyword_options(form, argc, argv);
    } else {
        read_positional_addresses(argv);
    }
    if (!resolve_host(options.Proxy, true, &process.proxy_address)) {
        std::fprintf(stderr, "Proxy address %s is unknown\n", options.Proxy.c_str());
        exit_early(-1);
    }
    const std::uint32_t bind_address = choose_bind_address();

    settings.exit_requested = 0;
    settings.server_thread = -1;
    settings.log_thread = -1;
    if (by_keyword) {
        fill_settings_from_options();
    } else {
        read_positional_settings(argc, argv);
    }
    limit_mode_settings();
    process.host_line = make_host_line(options.Proxy, process.proxy_port);
    return bind_address;
}

// With ProxyTls, the one client context every upstream connection uses;
// it lives as long as the process. An unusable CA file ends start-up.
void make_proxy_tls_context() {
    if (options.ProxyTls == 0) return;
    if (options.ProxyServerName.empty()) options.ProxyServerName = options.Proxy;
    static tls_context_ptr context;
    tls_reason why;
    context = tls_context_create({options.ProxyTlsVerify != 0, options.ProxyCaFile}, why);
    if (!context) {
        std::fprintf(stderr, "Proxy TLS setup failed (%s)\n", why.text);
        exit_early(-1);
    }
    process.proxy_tls = context.get();
    process.upstream_origin = https_origin(options.ProxyServerName, process.proxy_port);
    process.relay_origin = http_origin(options.HostName, process.listen_port);
    process.relay_ip_origin = http_origin(options.HostIp, process.listen_port);
}

// Says at once where clients connect and where their requests go.
void log_listening(std::uint32_t bind_address) {
    char address[16];
    ipv4_to_dotted(bind_address, address, sizeof address);
    log_message("Startup : Listening on %s:%d, upstream %s:%d .", address, static_cast<int>(process.listen_port),
                options.Proxy.c_str(), static_cast<int>(process.proxy_port));
}

}  // namespace

void run_program(int argc, char** argv) {
    // The log and the screen may write to a pipe whose reader has ended.
    ignore_broken_pipe();
    hold_signals();
    if (!socket_library_start()) {
        report_socket_error("WSAStartup failed .");
        std::exit(1);
    }
    const command_line_form form = command_line_form_of(argc, argv);
    answer_without_running(form, argv[0]);
    check_without_running(form, argv);
    if (const char* failed = compile_fixed_patterns()) regexp_fatal(failed);

    const std::uint32_t bind_address = read_options(form, argc, argv);
    make_proxy_tls_context();
    const std::string host_format = host_format_text(options.HostName, options.HostIp, process.listen_port);
    resolve_replace_host();

    choose_log_file();
    if (logging_is_on()) log_queue_init();
    load_codepage_files();
    open_listen_socket(bind_address);
    log_listening(bind_address);
    settings.active_threads = 3;
    const bool host_format_compiled = compile_host_format(host_format);
    start_log_thread();
    if (!host_format_compiled) {
        log_message("Startup : Error at compile HOST_FORMAT (check HostName and HostIp) .");
        shutdown_process(-1);
    }
    build_tables(settings);
    start_server_thread();
    install_signal_handlers();
    log_message("Main thread : Server and log threads started .");
    if (form == command_line_form::positional && options.Unattended != 0) silence_standard_streams();

    console_menu(options.Ansi, settings);
    stop_server_thread();
    shutdown_process(0);
}
