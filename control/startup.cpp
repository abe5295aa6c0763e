#include "control/startup.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "control/command_line.h"
#include "control/config.h"
#include "control/extra_listeners.h"
#include "control/listen_addresses.h"
#include "control/console_menu.h"
#include "control/named_options.h"
#include "control/number_text.h"
#include "control/option_settings.h"
#include "control/settings.h"
#include "control/shutdown.h"
#include "log/log.h"
#include "net/event_relay.h"
#include "net/listener.h"
#include "net/forward_rules.h"
#include "net/forward_tls.h"
#include "net/status_port.h"
#include "platform/event_poll.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "platform/socket_address.h"
#include "platform/terminal.h"
#include "platform/thread.h"
#include "stream/response/link_rewrite.h"
#include "stream/framing/protocol_patterns.h"
#include "tls/tls_client.h"

namespace {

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
    if (!read_client_page_options()) std::exit(1);
    // Named options may override the file's values, which a reload of the
    // file alone would lose: only a file given alone is read again.
    if (form == command_line_form::config_file) process.config_file = argv[1];
}

// A name, a dotted address (never looked up) or, for the upstream host only,
// "localhost" in any case.
bool resolve_host(const std::string& text, bool localhost_rule, std::uint32_t* address) {
    // An IPv6 address may begin with a digit too: it is never read as dotted.
    if (is_ipv6_text(text)) return false;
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

bool listens_on_ipv6_only() { return options.MultiHomed != 0 && is_ipv6_text(options.HostIp); }

// The upstream host: an IPv6 address or a name goes to the resolver, which
// may give several addresses of either family.
bool resolve_upstream() {
    if (is_ipv6_text(options.Proxy)) return resolve_upstream_addresses(options.Proxy, process.proxy_port);
    const bool digit = !options.Proxy.empty() && options.Proxy[0] >= '0' && options.Proxy[0] <= '9';
    if (digit || equals_ignoring_case(options.Proxy, "localhost")) {
        return resolve_host(options.Proxy, true, &process.proxy_address);
    }
    return resolve_upstream_addresses(options.Proxy, process.proxy_port);
}

std::uint32_t choose_bind_address() {
    std::uint32_t address = ipv4_any_be();
    if (options.MultiHomed != 0 && !listens_on_ipv6_only() && !resolve_host(options.HostIp, false, &address)) {
        std::fprintf(stderr, "Current host address %s is unknown\n", options.HostIp.c_str());
        exit_early(-1);
    }
    return address;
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
    // The writer opens the system log before its first entry.
    if (equals_ignoring_case(options.Log, "syslog")) {
        log_configure(nullptr, true);
        log_switch_destination(nullptr, true);
        return;
    }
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

// MultiHomed with an IPv6 HostIp: the one listening socket is that one.
void open_ipv6_only_listener() {
    process.listen_socket = open_ipv6_listener(options.HostIp, process.listen_port, options.InputQueue,
                                               process.listen_text);
    if (process.listen_socket == NO_SOCKET) {
        report_socket_error("Bind main socket");
        shutdown_process(-1);
    }
}

// On every address both families are served where the system has IPv6:
// an IPv6-only socket beside the IPv4 one, on the port that one has. A
// system without IPv6 (or with the port taken there) serves IPv4 alone.
void open_ipv6_beside() {
    if (options.MultiHomed != 0) return;
    std::string text;
    process.listen_socket_v6 =
        open_ipv6_listener("::", socket_local_port(process.listen_socket), options.InputQueue, text);
    if (process.listen_socket_v6 == NO_SOCKET) {
        log_message("Startup : No IPv6 listener (%d) , IPv4 only .", socket_last_error());
        return;
    }
    process.listen_text_v6 = text;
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
    if (listens_on_ipv6_only()) {
        open_ipv6_only_listener();
        return;
    }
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
    char address[16];
    ipv4_to_dotted(bind_address, address, sizeof address);
    process.listen_text = std::string(address) + ":" + std::to_string(process.listen_port);
    open_ipv6_beside();
}

// The status port, when asked for: loopback unless StatusAddress says
// otherwise. Its thread starts with the server thread.
void open_status_listener() {
    if (options.StatusPort <= 0) return;
    std::uint32_t address = 0;
    if (!resolve_host(options.StatusAddress, false, &address)) {
        std::fprintf(stderr, "Status address %s is unknown\n", options.StatusAddress.c_str());
        shutdown_process(-1);
    }
    if (!open_status_port(address, port_from_number(options.StatusPort))) {
        std::fprintf(stderr, "Cannot listen on status port %s:%d (%d)\n", options.StatusAddress.c_str(),
                     static_cast<int>(options.StatusPort), socket_last_error());
        shutdown_process(-1);
    }
    log_message("Startup : Status pages on %s:%d .", options.StatusAddress.c_str(), static_cast<int>(options.StatusPort));
}

void start_status_thread() {
    if (options.StatusPort <= 0) return;
    if (!start_thread(serve_status_port, nullptr)) {
        log_message("Startup : _beginthread (fork) error (at run status thread) .");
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
    // The event-loop workers accept from the IPv6 listener themselves.
    if (process.listen_socket_v6 != NO_SOCKET && event_worker_count() == 0 &&
        !start_thread(accept_ipv6_clients, nullptr)) {
        log_message("Startup : _beginthread (fork) error (at run IPv6 server thread).");
        shutdown_process(-1);
    }
}

// The server thread is blocked in accept: shutting the listening socket down
// wakes it, and it ends on seeing exit_requested.
void stop_server_thread() {
    settings.exit_requested = 1;
    socket_shutdown_both(process.listen_socket);
    if (process.listen_socket_v6 != NO_SOCKET) socket_shutdown_both(process.listen_socket_v6);
    shut_extra_listeners(false);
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

// The Host line requests carry upstream. A ProxyServerName given names the
// site even when Proxy is an address, so the site's own redirects name it
// too and are rewritten; its port is left out when it is the scheme's own.
std::string make_upstream_host_line() {
    if (options.ProxyServerName.empty()) return make_host_line(bracketed_host(options.Proxy), process.proxy_port);
    return make_host_line(bracketed_host(options.ProxyServerName), process.proxy_port, options.ProxyTls != 0 ? 443 : 80);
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
    if (!resolve_upstream()) {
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
    process.host_line = make_upstream_host_line();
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

// Without TLS to it and without Forward, the one site's redirects may name
// it by the name and port the Host line it receives gives it.
void name_site_origin() {
    if (options.ProxyTls != 0 || options.Forward != 0) return;
    const std::string name = options.ProxyServerName.empty() ? bracketed_host(options.Proxy) : options.ProxyServerName;
    process.site_origin = http_origin(name, process.proxy_port);
}

// Says at once where clients connect and where their requests go; the
// screen shows the same.
void log_listening() {
    process.upstream_text = bracketed_host(options.Proxy) + ":" + std::to_string(process.proxy_port);
    const std::string listening =
        process.more_listen_text.empty() ? process.listen_text : process.listen_text + ", " + process.more_listen_text;
    log_message("Startup : Listening on %s, upstream %s .", listening.c_str(), process.upstream_text.c_str());
}

// Descriptors the event-loop mode may hold beyond two per connection: the
// listening socket, the log, the workers' readiness sets, the terminal.
constexpr int SPARE_DESCRIPTORS = 64;

// With Workers: names the mode and the worker count, and raises the
// descriptor limit to what MaxConnections needs, or says that it could not.
// The thread modes log as they always did.
void log_relay_mode() {
    const int workers = event_worker_count();
    if (workers == 0) return;
    log_message("Startup : Relay mode event loop, %d workers .", workers);
    // A forwarded client holds its socket, a socket pair and the site's.
    const std::int64_t per_connection = options.Forward != 0 ? 4 : 2;
    const std::int64_t wanted = static_cast<std::int64_t>(options.MaxConnections) * per_connection + SPARE_DESCRIPTORS;
    const int goal = wanted > INT32_MAX ? INT32_MAX : static_cast<int>(wanted);
    const int limit = raise_descriptor_limit(goal);
    if (limit < goal) log_message("Startup : Descriptor limit %d is below the %d MaxConnections needs .", limit, goal);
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
    name_site_origin();
    if (options.Forward != 0 && !load_forward_rules()) exit_early(1);
    if (options.Forward != 0 && !make_forward_tls_context()) exit_early(-1);
    const std::string host_format = host_format_text(options.HostName, options.HostIp, process.listen_port);
    resolve_replace_host();

    choose_log_file();
    log_set_level(options.LogLevel);
    if (logging_is_on()) log_queue_init();
    load_codepage_files();
    open_listen_socket(bind_address);
    open_extra_listeners();
    log_listening();
    log_relay_mode();
    open_status_listener();
    settings.active_threads = PROGRAM_THREADS;
    const bool host_format_compiled = compile_host_format(host_format);
    start_log_thread();
    if (!host_format_compiled) {
        log_message("Startup : Error at compile HOST_FORMAT (check HostName and HostIp) .");
        shutdown_process(-1);
    }
    build_tables(settings);
    start_server_thread();
    start_extra_listener_threads();
    start_status_thread();
    install_signal_handlers();
    log_message("Main thread : Server and log threads started .");
    if (form == command_line_form::positional && options.Unattended != 0) silence_standard_streams();

    console_menu(options.Ansi, settings);
    stop_server_thread();
    shutdown_process(0);
}
