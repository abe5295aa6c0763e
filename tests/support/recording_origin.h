// An origin server that takes requests with bodies apart and keeps them:
// each request's head and its body (counted or chunked, the chunking
// removed), answered with a short counted reply. `Expect: 100-continue`
// gets its 100 Continue before the body is read.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/origin_server.h"

struct recorded_request {
    std::string head;  // request line and fields, up to the blank line
    std::string body;  // the body's bytes, without chunk framing
};

class recording_origin {
public:
    // The reply every request gets.
    static constexpr const char* reply_body = "received";

    recording_origin();
    std::uint16_t port() const { return server_.port(); }
    // Waits until `count` requests are complete and returns all so far.
    std::vector<recorded_request> wait_requests(std::size_t count, int timeout_ms = 10000);

private:
    struct record {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<recorded_request> requests;
    };
    static void serve(origin_connection& c, record& into);

    std::shared_ptr<record> record_;
    origin_server server_;
};
