// The process-wide record every thread reads, the options of the
// configuration keywords and the state start-up leaves behind.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "codepage/charset_labels.h"
#include "codepage/stand_ins.h"
#include "codepage/translation_tables.h"
#include "platform/socket.h"
#include "platform/socket_address.h"

// The program's own threads (main, log and server thread): active_threads
// less these are the connections' threads.
constexpr std::int32_t PROGRAM_THREADS = 3;
// The fewest MaxThreads that lets a connection in: admission needs room for
// one more thread beside the program's own.
constexpr std::int32_t FEWEST_MAX_THREADS = PROGRAM_THREADS + 1;

// Every page a client may read: the five single-byte pages, UTF-8 and the
// transliteration (codepage_index order).
constexpr int CLIENT_PAGE_COUNT = CODEPAGE_COUNT + 2;

struct settings_record {
    std::atomic<std::int32_t> active_threads{0};
    std::atomic<std::int32_t> exit_requested{0};
    // Set by a graceful stop: the server thread accepts no more clients,
    // while the connections it started relay on.
    std::atomic<std::int32_t> accept_closed{0};
    std::atomic<std::int32_t> from_codepage{1};
    std::atomic<std::int32_t> to_codepage{0};
    std::atomic<std::int32_t> server_thread{-1};  // thread id, -1 while none
    std::atomic<std::int32_t> log_thread{-1};     // thread id, -1 while none
    std::atomic<std::int32_t> translate_all{0};
    std::atomic<std::int32_t> translate_hex{1};
    std::atomic<std::int32_t> mime_cut_mode{2};
    std::atomic<std::int32_t> meta_cut_mode{0};
    std::atomic<std::int32_t> search_order{4};
    std::atomic<std::int32_t> lacking_mode{LACKING_ENTITY};
    // Points at a set that lives as long as the process (keep_tables), so
    // a reader needs no reference count and no lock: one load per block.
    std::atomic<const translation_tables*> tables{nullptr};

    // A set for every client page, for the clients whose page is not the
    // menu's: a listener's own or one a rule chose. Kept sets, as tables.
    std::array<std::atomic<const translation_tables*>, CLIENT_PAGE_COUNT> page_tables{};

    // The tables in force now, null before the first build; use the one
    // result for the whole block.
    const translation_tables* current_tables() const { return tables.load(std::memory_order_acquire); }
};

static_assert(std::atomic<const translation_tables*>::is_always_lock_free);

extern settings_record settings;

// Makes the tables for s.to_codepage current, in one store, and a set for
// every other client page beside them.
void build_tables(settings_record& s);

// The default of TextTypes: the media types whose bodies are text.
inline constexpr std::string_view DEFAULT_TEXT_TYPES_LIST =
    "text/*,application/javascript,application/ecmascript,application/x-javascript,application/xhtml+xml,"
    "application/xml,application/rss+xml,application/atom+xml,image/svg+xml,application/x-www-form-urlencoded";

// One variable per configuration keyword; written during start-up only.
struct option_values {
    std::int32_t Port = 8080;
    std::int32_t ProxyPort = 80;
    std::string Proxy = "localhost";
    std::int32_t AllTranslate = 0;
    std::int32_t HexTranslate = 1;
    std::int32_t FromCharset = 1251;
    std::int32_t ToCharset = 0;
    std::int32_t Order = 4;
    std::int32_t ReplaceMime = 2;
    std::int32_t ReplaceMeta = 0;
    std::int32_t Ansi = 0;
    std::int32_t Unattended = 0;
    std::string Log = "stderr";
    std::int32_t SendBuffer = -1;
    std::int32_t ReceiveBuffer = -1;
    std::int32_t Linger = 0;
    std::int32_t LingerTime = 240;
    std::int32_t MaxThreads = 255;
    std::int32_t InputQueue = 128;
    std::int32_t OneThread = 0;
    std::int32_t CutAlive = 0;
    std::int32_t FastDetectHeader = 1;
    std::string HostName = "localhost";
    std::string HostIp = "127.0.0.1";
    std::int32_t ReplaceHost = 2;
    std::int32_t MultiHomed = 0;
    // The charset label that also names the user's page.
    std::string UserCharset = std::string(DEFAULT_USER_CHARSET_LABEL);
    std::int32_t ProxyTls = 0;        // the upstream connection is a TLS client connection
    std::int32_t ProxyTlsVerify = 1;  // check its certificate chain and name
    std::string ProxyCaFile;          // certificates to trust; empty: the system's store
    std::string ProxyServerName;      // SNI and the name checked; empty: Proxy
    // Seconds; 0 turns a time-out off.
    std::int32_t RequestTimeout = 30;  // for a client to complete a request head
    std::int32_t IdleTimeout = 300;    // in which no byte moves either way
    // A lacking_mode: what a character the client's page lacks becomes.
    std::int32_t LackingCharacters = LACKING_ENTITY;
    // Seconds a graceful stop waits for live exchanges to finish.
    std::int32_t ShutdownTimeout = 30;
    // The port of the status pages; 0 turns them off.
    std::int32_t StatusPort = 0;
    std::string StatusAddress = "127.0.0.1";  // where the status port listens
    // The media types whose bodies are text, separated by commas (or
    // blanks); "major/*" takes every subtype.
    std::string TextTypes = std::string(DEFAULT_TEXT_TYPES_LIST);
    // A log_level_kind: which messages the log keeps.
    std::int32_t LogLevel = 0;
    // Event-loop threads that each drive many connections; 0: a thread per
    // connection (OneThread chooses one or two); -1 (auto): one per processor.
    std::int32_t Workers = 0;
    std::int32_t MaxConnections = 10000;  // with Workers: most client connections at once
    std::int32_t MaxPerAddress = 256;     // with Workers: most of them from one client address
    // With Workers: idle upstream connections each worker keeps for the
    // next client's request; 0: every upstream connection ends with its client.
    std::int32_t UpstreamKeepAlive = 0;
    // The relay as a browser's proxy: each request names its site.
    std::int32_t Forward = 0;
    std::string AllowFrom = "127.0.0.0/8";  // the clients a forwarding relay serves
    std::string ForwardAllow{};             // inner address ranges a browser may still reach
    std::string ForwardConnect{};           // ports a CONNECT may open; none by default
    std::int32_t ForwardTls = 0;            // a forward_tls_mode: when a site is reached over TLS
    std::int32_t ForwardTlsMemory = 3600;   // seconds a site stays known as HTTPS-only
    // Bytes a request or response head may take; a longer one is refused
    // with 431 (requests) or ends the connection with 502 (responses).
    std::int32_t HeadLimit = 65536;
    // 1: text with syntax between two single-byte pages is converted when
    // the client's page lacks characters of the server's.
    std::int32_t LosslessSingleByte = 1;
    // Listeners beside Port, one "[ADDR:]PORT [PAGE]" a line.
    std::string Listen{};
    // Rules for a client's page, one "agent|accept|from|path VALUE PAGE" a
    // line, tried in order.
    std::string ClientPage{};
};

// ForwardTls: follow a site's redirect to HTTPS itself, try TLS first on
// the default port, or never speak TLS to a site.
enum forward_tls_mode : std::int32_t {
    FORWARD_TLS_REDIRECT = 0,
    FORWARD_TLS_ALWAYS = 1,
    FORWARD_TLS_NEVER = 2,
};

extern option_values options;

struct tls_context;
struct client_rules;

// The most Listen lines: listeners beside the one of Port.
constexpr int MOST_LISTENERS = 16;

// A listener of a Listen line.
struct extra_listener {
    // Atomic for the same reason as listen_socket.
    std::atomic<socket_t> socket{NO_SOCKET};
    std::uint16_t port = 0;   // the port it listens on
    std::int32_t page = -1;   // the page its clients read; -1: the menu's
    std::string text;         // address:port and page, as shown
};

// What start-up leaves for the relay threads.
struct process_state {
    // Atomic: the signal thread takes it away at exit while the server
    // thread reads it before every accept.
    std::atomic<socket_t> listen_socket{NO_SOCKET};
    std::atomic<socket_t> listen_socket_v6{NO_SOCKET};  // the IPv6 listener beside an IPv4 one on every address; none without
    // With an IPv6 or named upstream host: its addresses, tried in order;
    // empty when proxy_address is the one IPv4 address.
    std::vector<socket_address> proxy_addresses;
    std::uint32_t proxy_address = 0;  // network byte order
    std::uint16_t proxy_port = 80;
    std::uint16_t listen_port = 8080;
    std::string host_line;
    const tls_context* proxy_tls = nullptr;  // with ProxyTls: the one client context; null without
    std::string upstream_origin;             // with ProxyTls: https://ProxyServerName[:ProxyPort]
    std::string relay_origin;                // with ProxyTls: http://HostName[:Port]
    std::string relay_ip_origin;             // with ProxyTls: http://HostIp[:Port]
    std::string site_origin;                 // without ProxyTls and Forward: http://upstream name[:ProxyPort]
    std::string config_file;                 // the file the options came from; empty without one
    std::string listen_text;                 // address:port of the listening socket, as shown
    std::string listen_text_v6;              // [::]:port of the IPv6 listener beside it; empty without
    std::string upstream_text;               // host:port of the upstream host, as shown
    bool proxy_given = false;                // Proxy was named (with Forward: plain HTTP goes there)
    std::string more_listen_text;            // the Listen lines' listeners with their pages, as shown; empty without
    std::array<extra_listener, MOST_LISTENERS> listeners;  // the Listen lines' listeners, the first listener_count
    int listener_count = 0;
    const client_rules* page_rules = nullptr;  // the ClientPage rules; null without any
};

// The page a client of the listener on that local port reads; -1 (the
// menu's) for the first listener and any port no Listen line names.
std::int32_t listener_page_of_port(const process_state& p, std::uint16_t port);

extern process_state process;
