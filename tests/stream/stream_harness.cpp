/*
 * Feeds scripted bytes to receive_buffer through a Unix socket pair and collects the blocks it
 * hands over. The tables and patterns are loaded once per process, then each test sets its own
 * settings record and resets the global options. In a scripted cycle the test writes to the peer
 * end and the buffer reads from the other, all on one thread, so new bytes are written only when
 * none are waiting. The remaining helpers cut text into pieces, draw repeatable random sizes and
 * drain the log queue.
 */
#include "tests/stream/stream_harness.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "codepage/codepage.h"
#include "codepage/unicode_pages.h"
#include "log/log.h"
#include "stream/framing/protocol_patterns.h"
#include "tests/support/iconv_text.h"

namespace {

// Indexed by the code page numbers that in_codepage receives, so the order must follow theirs.
constexpr const char* iconv_names[CODEPAGE_COUNT] = {"KOI8-R", "CP1251", "ISO-8859-5", "MACCYRILLIC", "CP866"};
// Far more calls than any scripted stream needs; a cycle that spins ends
// the run instead of the test.
constexpr int CALL_LIMIT = 200000;
// A receive the script did not provide for fails after this long instead
// of hanging the test.
constexpr int STUCK_RECEIVE_SECONDS = 20;

bool load_environment() {
    // A null result means that the patterns compiled.
    if (compile_fixed_patterns() != nullptr) return false;
    for (int index = 0; index < CODEPAGE_FILE_COUNT; ++index) {
        const std::string path = std::string(VALTRO_CODEPAGE_DIR) + "/" + codepage_file_names[index];
        if (!load_codepage_file(index, path.c_str())) return false;
    }
    // Takes the loaded code page data, so it has to come after the loop.
    build_unicode_pages(codepage_data);
    if (!compile_host_format(host_format_text("localhost", "127.0.0.1", 8080))) return false;
    process.host_line = make_host_line("origin.test", 80);
    return true;
}

}  // namespace

bool prepare_stream_environment() {
    // The static runs the loading once, even with several threads, and also keeps a failure: later
    // calls return false without trying again.
    static const bool ready = load_environment();
    return ready;
}

void apply_default_settings(settings_record& s) {
    s.from_codepage = CODEPAGE_1251;
    s.to_codepage = CODEPAGE_KOI8;
    s.translate_all = 0;
    s.translate_hex = 1;
    s.mime_cut_mode = 2;
    s.meta_cut_mode = 0;
    s.search_order = 4;
    // Comes last because the tables are built from the fields set above. A test that changes a
    // field afterwards has to call it again.
    build_tables(s);
}

void apply_default_options() {
    // options is global, so the whole record is replaced to drop what an earlier test left in it.
    options = option_values{};
    options.ReplaceHost = 1;
    process.host_line = make_host_line("origin.test", 80);
}

void apply_in_place_options() {
    apply_default_options();
    options.LosslessSingleByte = 0;
}

std::string in_codepage(std::string_view utf8, int codepage) {
    return iconv_convert(utf8, "UTF-8", iconv_names[codepage]);
}

std::string hex(std::size_t n) {
    char digits[20];
    std::snprintf(digits, sizeof digits, "%zx", n);
    return digits;
}

// The size counts the data alone, without extension or line breaks: "hello" gives 5, CRLF, hello,
// CRLF. Empty data gives the zero chunk that ends a body.
std::string chunk(const std::string& data, const std::string& extension) {
    return hex(data.size()) + extension + "\r\n" + data + "\r\n";
}

// Sizes beyond the end of the text are ignored. "abcdef" with sizes 2 and 3 gives ab, cde and f;
// with 4 and 9 it gives abcd and ef.
std::vector<std::string> split_at(std::string_view text, const std::vector<std::size_t>& sizes) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (const std::size_t size : sizes) {
        if (at >= text.size()) break;
        const std::size_t taken = std::min(size, text.size() - at);
        pieces.emplace_back(text.substr(at, taken));
        at += taken;
    }
    if (at < text.size()) pieces.emplace_back(text.substr(at));
    return pieces;
}

// Both bounds can be drawn. The distribution is made anew for each call, so the engine holds the
// whole random state.
int pick(random_engine& rng, int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

std::vector<std::size_t> random_sizes(random_engine& rng, std::size_t total, std::initializer_list<size_band> bands) {
    int total_weight = 0;
    for (const size_band& band : bands) total_weight += band.weight;
    std::vector<std::size_t> sizes;
    std::size_t covered = 0;
    while (covered < total) {
        // The choice walks along the weights. With weights 3, 4 and 3, a choice of 5 passes the
        // first band, leaves 2 and stops in the second. It is below the total weight, so the walk
        // ends inside the list.
        int choice = pick(rng, 0, total_weight - 1);
        const size_band* band = bands.begin();
        while (choice >= band->weight) choice -= (band++)->weight;
        const auto size = static_cast<std::size_t>(pick(rng, band->low, band->high));
        sizes.push_back(size);
        covered += size;
    }
    return sizes;
}

std::vector<std::string> split_every(std::string_view text, std::size_t size) {
    std::vector<std::string> pieces;
    // The size must not be zero, or the position would never advance.
    for (std::size_t at = 0; at < text.size(); at += size) pieces.emplace_back(text.substr(at, size));
    return pieces;
}

scripted_cycle::scripted_cycle(int direction, settings_record& s) : settings_(s), buffer_(new stream_buffer) {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
        own_ = pair[0];
        peer_ = pair[1];
        timeval limit{};
        limit.tv_sec = STUCK_RECEIVE_SECONDS;
        ::setsockopt(own_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // Direction, socket and exchange are set before init_stream_buffer runs on the buffer.
    buffer_->direction = direction;
    buffer_->socket = own_;
    buffer_->exchange = &exchange_;
    init_stream_buffer(*buffer_, settings_);
}

scripted_cycle::~scripted_cycle() {
    if (own_ >= 0) ::close(own_);
    if (peer_ >= 0) ::close(peer_);
}

void scripted_cycle::write(std::string_view chunk) {
    std::size_t sent = 0;
    while (sent < chunk.size()) {
        // The send blocks and nothing reads in the meantime, so a chunk must fit in the socket's
        // buffer. MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE
        // that would kill the test.
        const ssize_t n = ::send(peer_, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void scripted_cycle::close_peer() {
    // Shutting down the sending side lets the reader take the bytes still waiting before it sees
    // the end.
    if (!peer_closed_) ::shutdown(peer_, SHUT_WR);
    peer_closed_ = true;
}

std::size_t scripted_cycle::pending() const {
    int count = 0;
    if (::ioctl(own_, FIONREAD, &count) != 0) return 0;
    return static_cast<std::size_t>(count);
}

int scripted_cycle::step(std::string& output) {
    const int result = receive_buffer(*buffer_, settings_, &counter_, &abort_);
    if (result == RECV_SEND) {
        // The block is copied out before the next call can reuse the buffer, and the zero count
        // marks it as taken.
        output.append(buffer_->send_ptr, static_cast<std::size_t>(buffer_->send_count));
        buffer_->send_count = 0;
    }
    return result;
}

cycle_outcome scripted_cycle::run(const std::vector<std::string>& chunks) {
    cycle_outcome outcome;
    std::size_t next = 0;
    for (int call = 0; call < CALL_LIMIT; ++call) {
        // An empty chunk leaves nothing pending, so the loop moves on to the next one. Once the
        // peer is closed the loop is skipped, and the cycle runs on to its end.
        while (!peer_closed_ && pending() == 0) {
            if (next < chunks.size()) {
                write(chunks[next++]);
            } else {
                close_peer();
            }
        }
        const int result = step(outcome.output);
        outcome.results.push_back(result);
        outcome.last_result = result;
        if (result == RECV_EOF || result == RECV_ERROR) break;
    }
    return outcome;
}

std::vector<std::string> take_log_messages() {
    static std::once_flag started;
    std::call_once(started, [] {
        log_queue_init();
        log_configure(stderr, true);
    });
    std::vector<std::string> messages;
    log_queue& q = process_log_queue();
    std::lock_guard<std::mutex> hold(q.lock);
    // Equal indexes mean an empty ring. Each text is copied before its slot is released, under the
    // queue's lock.
    while (q.read_index != q.write_index) {
        messages.emplace_back(q.slots[q.read_index].text);
        q.read_index = (q.read_index + 1) % LOG_QUEUE_SLOTS;
    }
    return messages;
}
