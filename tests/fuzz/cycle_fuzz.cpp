// The receive cycle in either direction over a socket pair, with fuzzed
// chunk sizes and menu switches between calls. Checked: the cycle ends
// (RECV_EOF within a bounded number of calls, never RECV_ERROR unless the
// request side refused a head), its byte counter equals the stream's length
// (the part up to the refusal for a refused one), every block handed over lies in the
// buffer or the conversion's output, and with identity tables, every
// rewrite off and no response converted (UTF-8 or coded text) the output
// is the input (escape digits may change case).
//
// Input: a selector byte (bit 0 the request direction, bit 1 the rewrites
// on, bit 2 FastDetectHeader), a count k and k chunk sizes (a byte b gives
// 1 + b * b bytes, so large blocks are reached), a count m and m menu
// switches used in turn before each call, then the stream.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "control/settings.h"
#include "stream/framing/protocol_patterns.h"
#include "stream/stream_buffer.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct fuzz_input {
    int direction = RESPONSE_DIRECTION;
    bool rewrites = false;
    bool fast_detect = true;
    std::vector<std::size_t> chunk_sizes;
    std::vector<std::uint8_t> switches;
    std::string_view stream;
};

fuzz_input read_input(const std::uint8_t* data, std::size_t size) {
    fuzz_input input;
    input.direction = (data[0] & 1) != 0 ? REQUEST_DIRECTION : RESPONSE_DIRECTION;
    input.rewrites = (data[0] & 2) != 0;
    input.fast_detect = (data[0] & 4) == 0;
    std::size_t at = 1;
    const std::size_t chunks = at < size ? data[at++] % 16 : 0;
    for (std::size_t i = 0; i < chunks && at < size; ++i, ++at) {
        input.chunk_sizes.push_back(1 + static_cast<std::size_t>(data[at]) * data[at]);
    }
    if (input.chunk_sizes.empty()) input.chunk_sizes.push_back(1 << 16);
    const std::size_t switches = at < size ? data[at++] % 16 : 0;
    for (std::size_t i = 0; i < switches && at < size; ++i) input.switches.push_back(data[at++]);
    input.stream = std::string_view(reinterpret_cast<const char*>(data) + at, size - at);
    return input;
}

// The tables of each client code page, set once by prepare_once.
std::array<const translation_tables*, CODEPAGE_COUNT> client_tables{};

void set_client_page(settings_record& s, int page) {
    s.to_codepage = page;
    const int tables = page == CODEPAGE_UTF8 ? CODEPAGE_866 : page;
    s.tables.store(client_tables[static_cast<std::size_t>(tables)], std::memory_order_release);
}

bool lies_in(const char* p, int count, const char* start, int size) {
    return p >= start && p + count <= start + size;
}

bool block_is_in_a_buffer(const stream_buffer& b) {
    const int data_size = data_capacity(b);
    if (lies_in(b.send_ptr, b.send_count, b.data, data_size)) return true;
    if (b.conversion && b.conversion->out && lies_in(b.send_ptr, b.send_count, b.conversion->out.get(),
                                                        conversion_output_size(*b.conversion))) return true;
    return b.request_hold && lies_in(b.send_ptr, b.send_count, b.request_hold->out, CONVERTED_OUTPUT_ROOM);
}

// Every table of every client code page leaves every byte as it is, so
// that what passes between single-byte pages can be compared with what
// came. Between UTF-8 and a page, bytes do change.
translation_tables identity_tables() {
    translation_tables tables;
    for (int page = 0; page < CODEPAGE_COUNT; ++page) {
        for (int b = 0; b < 256; ++b) tables.response_tables[page][b] = static_cast<std::uint8_t>(b);
        tables.request_tables[page] = tables.response_tables[page];
        tables.response_escapes[page] = tables.response_tables[page];
        tables.request_escapes[page] = tables.response_tables[page];
        tables.response_syntax_tables[page] = tables.response_tables[page];
    }
    return tables;
}

bool prepare_once() {
    for (codepage_file& file : codepage_data) {
        for (int k = 0; k < CODEPAGE_FILE_SIZE; ++k) file[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(32 + k);
    }
    const translation_tables* identity = keep_tables(identity_tables());
    for (int page = 0; page < CODEPAGE_COUNT; ++page) client_tables[static_cast<std::size_t>(page)] = identity;
    if (!build_unicode_pages(codepage_data)) return false;
    if (compile_fixed_patterns() != nullptr) return false;
    if (!compile_host_format(host_format_text("localhost", "127.0.0.1", 8080))) return false;
    process.host_line = make_host_line("origin.test", 80);
    return true;
}

void start_settings(settings_record& s, const fuzz_input& input) {
    s.from_codepage = CODEPAGE_1251;
    set_client_page(s, CODEPAGE_KOI8);
    s.translate_all = 0;
    s.translate_hex = 0;
    s.mime_cut_mode = input.rewrites ? 2 : -1;
    s.meta_cut_mode = input.rewrites ? 2 : -1;
    s.search_order = 4;
    options = option_values{};
    options.CutAlive = input.rewrites ? 1 : 0;
    options.ReplaceHost = input.rewrites ? 1 : 0;
    options.FastDetectHeader = input.fast_detect ? 1 : 0;
}

// One menu switch: bit 0 toggles AllTranslate, bit 1 HexTranslate; bits
// 2..4 pick a client code page and bits 5..7 a server one (5 is UTF-8, 6
// and 7 leave it); with the rewrites on, the cut modes and the search
// order move.
void apply_switch(settings_record& s, std::uint8_t key, bool rewrites) {
    if ((key & 1) != 0) s.translate_all = 1 - s.translate_all.load();
    if ((key & 2) != 0) s.translate_hex = 1 - s.translate_hex.load();
    const int client = (key >> 2) & 7;
    const int server = (key >> 5) & 7;
    if (client <= CODEPAGE_UTF8) set_client_page(s, client);
    if (server <= CODEPAGE_UTF8) s.from_codepage = server;
    if (rewrites) {
        s.mime_cut_mode = key % 4 - 1;
        s.meta_cut_mode = key / 4 % 4 - 1;
        s.search_order = key % 5;
    }
}

// Escape digits come out in upper case when escapes are translated.
std::string hex_letters_upper(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return folded;
}

std::string letters_upper(std::string_view text) {
    std::string folded(text);
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return folded;
}

bool names_codings(std::string_view text) { return letters_upper(text).find("ACCEPT-ENCODING") != std::string::npos; }

struct socket_pair {
    int own = -1;   // the cycle receives from it
    int peer = -1;  // the stream is written into it
    socket_pair() {
        int pair[2];
        check(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
        own = pair[0];
        peer = pair[1];
        // A receive the driver did not feed ends instead of hanging.
        timeval limit{1, 0};
        ::setsockopt(own, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~socket_pair() {
        ::close(own);
        ::close(peer);
    }
    std::size_t pending() const {
        int count = 0;
        return ::ioctl(own, FIONREAD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
    }
};

// Writes the next piece once the cycle has taken everything before it, so
// that no receive takes bytes of two chunks; then closes the peer's side.
struct feeder {
    const fuzz_input& input;
    socket_pair& sockets;
    std::size_t at = 0;
    std::size_t chunk = 0;
    std::size_t chunk_left = 0;
    bool closed = false;

    void feed() {
        if (closed || sockets.pending() > 0) return;
        if (at == input.stream.size()) {
            ::shutdown(sockets.peer, SHUT_WR);
            closed = true;
            return;
        }
        if (chunk_left == 0) chunk_left = input.chunk_sizes[chunk++ % input.chunk_sizes.size()];
        const std::size_t size = std::min(chunk_left, input.stream.size() - at);
        const ssize_t n = ::send(sockets.peer, input.stream.data() + at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        check(n > 0);
        at += static_cast<std::size_t>(n);
        chunk_left -= static_cast<std::size_t>(n);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = prepare_once();
    check(ready);
    if (size == 0) return 0;
    const fuzz_input input = read_input(data, size);
    settings_record s;
    start_settings(s, input);
    socket_pair sockets;
    stream_buffer b;
    b.direction = input.direction;
    b.socket = sockets.own;
    init_stream_buffer(b, s);

    std::atomic<std::int32_t> counter{0};
    const std::atomic<std::int32_t> abort_flag{0};
    feeder f{input, sockets};
    std::string output;
    bool hex_seen = false;
    bool utf8_seen = false;
    // Far more calls than a stream of this size can need.
    const std::size_t call_limit = 64 + 8 * input.stream.size();
    int result = RECV_HOLD;
    for (std::size_t call = 0; call < call_limit && result != RECV_EOF; ++call) {
        if (!input.switches.empty()) apply_switch(s, input.switches[call % input.switches.size()], input.rewrites);
        hex_seen = hex_seen || s.translate_hex.load() != 0;
        utf8_seen = utf8_seen || s.to_codepage.load() == CODEPAGE_UTF8 || s.from_codepage.load() == CODEPAGE_UTF8;
        f.feed();
        result = receive_buffer(b, s, &counter, &abort_flag);
        // The only ends by error: a refused request, or a response head
        // whose length cannot be known (the connection then ends).
        if (result == RECV_ERROR) {
            check(request_refusal(b) != 0 || b.direction == RESPONSE_DIRECTION);
            break;
        }
        if (result == RECV_SEND) {
            check(b.send_count >= 0 && block_is_in_a_buffer(b));
            output.append(b.send_ptr, static_cast<std::size_t>(b.send_count));
            b.send_count = 0;
        }
    }
    const bool refused = result == RECV_ERROR;
    check(result == RECV_EOF || refused);
    // A converted body whose client cannot be told its length ends the
    // connection, and whatever the upstream sends after it is not read.
    const bool closed_after_body = b.conversion && b.conversion->closing;
    check(closed_after_body || refused || static_cast<std::size_t>(counter.load()) == input.stream.size());
    // Requests always offer only the codings the relay can decode; a held
    // request may carry UTF-8 escapes or character references, which
    // become the server's characters.
    const bool requests = input.direction == REQUEST_DIRECTION;
    const bool rewritten = requests && (names_codings(input.stream) || b.request_hold != nullptr);
    // A mended response head differs from the one sent, as it should.
    if (!input.rewrites && !utf8_seen && !b.conversion && !rewritten && b.repaired_heads == 0) {
        // A refused stream hands over no more than a piece of its start.
        const std::string_view expected = refused ? input.stream.substr(0, output.size()) : input.stream;
        check(hex_seen ? hex_letters_upper(output) == hex_letters_upper(expected) : output == expected);
    }
    return 0;
}
