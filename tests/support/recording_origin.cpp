/*
 * Reads requests in a loop on each connection, stores them and answers with a fixed reply. A
 * request is stored before its reply is sent, so a client that has the reply can count on finding
 * the request recorded. The scripts and the waiting test share one record, guarded by its mutex,
 * and the condition variable reports additions.
 */
#include "tests/support/recording_origin.h"

#include <chrono>
#include <cstdlib>
#include <strings.h>

namespace {

// Longest size or trailer line the origin waits for.
constexpr std::size_t longest_line = 4096;

// The value of a field of the head, blanks around it removed; empty when
// it is missing.
std::string field(const std::string& head, const char* name) {
    const std::size_t length = std::char_traits<char>::length(name);
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        // Starting at the first line end skips the request line. The colon must follow directly,
        // so "Expect" does not match a field named "Expected".
        if (strncasecmp(head.c_str() + at + 2, name, length) != 0 || head[at + 2 + length] != ':') continue;
        // Skips the line break, the name and the colon: for "Expect" with the line break at 14,
        // the value starts at 14 + 3 + 6 = 23.
        std::size_t start = at + 3 + length;
        const std::size_t end = head.find("\r\n", start);
        while (start < end && head[start] == ' ') ++start;
        return head.substr(start, end - start);
    }
    return {};
}

std::string read_line(origin_connection& c) {
    std::string line;
    // The line keeps its line break, so a blank line has size 2, while an empty string means
    // close, time-out or a line too long.
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        const std::string byte = c.read_bytes(1);
        if (byte.empty() || line.size() > longest_line) return {};
        line += byte;
    }
    return line;
}

// The chunks' data up to the last chunk; the trailer fields are read and
// dropped.
std::string read_chunked_body(origin_connection& c) {
    std::string body;
    for (;;) {
        const std::string size_line = read_line(c);
        if (size_line.empty()) return body;
        // Hexadecimal, ending at the first other character: "1a;x=y" gives 26.
        const std::size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
        if (size == 0) break;
        body += c.read_bytes(size);
        // Takes the line break after the data, which the size does not count. Left there, it would
        // be read as the next size, give 0 and end the body early.
        read_line(c);
    }
    // Ends at the blank line, and also at the empty string read_line gives when the connection
    // closes.
    for (std::string trailer = read_line(c); trailer.size() > 2; trailer = read_line(c)) {
    }
    return body;
}

}  // namespace

// The script holds its own share of the record, so the record must exist before server_ starts
// accepting.
recording_origin::recording_origin()
    : record_(std::make_shared<record>()),
      server_([into = record_](origin_connection& c) { serve(c, *into); }) {}

void recording_origin::serve(origin_connection& c, record& into) {
    for (;;) {
        recorded_request r;
        r.head = c.read_head();
        if (r.head.empty()) break;
        // Such a client may hold its body back until it gets this answer, so it has to go out
        // before the body is read.
        if (strcasecmp(field(r.head, "Expect").c_str(), "100-continue") == 0) {
            c.send_chunks("HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (strcasecmp(field(r.head, "Transfer-Encoding").c_str(), "chunked") == 0) {
            r.body = read_chunked_body(c);
        } else {
            // Without a Content-Length the value is empty, converts to 0, and read_bytes returns
            // at once.
            r.body = c.read_bytes(std::strtoul(field(r.head, "Content-Length").c_str(), nullptr, 10));
        }
        {
            std::lock_guard<std::mutex> hold(into.mutex);
            into.requests.push_back(std::move(r));
            into.changed.notify_all();
        }
        const std::string body = reply_body;
        c.send_chunks("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    c.close();
}

std::vector<recorded_request> recording_origin::wait_requests(std::size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> hold(record_->mutex);
    record_->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                              [&] { return record_->requests.size() >= count; });
    // A copy made under the lock; after a time-out it holds fewer requests than asked.
    return record_->requests;
}
