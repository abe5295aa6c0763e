/*
 * Checks how a response head is corrected when the relay changes the body. The line helpers are
 * tested first: weakening an ETag and recognising an offer of ranges. Then revise_validators is
 * run on whole heads in a buffer, both with room to grow and without. The last test tells a
 * partial response by its status line.
 */
#include "stream/response/validators.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

struct tag_case {
    const char* line;
    const char* expected;
};

TEST(validators, only_a_strong_tag_turns_weak) {
    // A tag that is already weak, a quoted value in another field and an ETag without a value must
    // stay as they are.
    const tag_case cases[] = {
        {"ETag: \"5f-1a\"", "ETag: W/\"5f-1a\""},
        {"etag:\"x\"", "etag:W/\"x\""},
        {"ETag: W/\"5f-1a\"", "ETag: W/\"5f-1a\""},
        {"Server: \"quoted\"", "Server: \"quoted\""},
        {"ETag:", "ETag:"},
    };
    for (const tag_case& c : cases) EXPECT_EQ(weakened_tag_line(c.line), c.expected) << c.line;
}

TEST(validators, ranges_are_offered_by_any_unit_but_none) {
    EXPECT_TRUE(line_offers_ranges("Accept-Ranges: bytes"));
    EXPECT_TRUE(line_offers_ranges("accept-ranges:bytes"));
    EXPECT_FALSE(line_offers_ranges("Accept-Ranges: none"));
    EXPECT_FALSE(line_offers_ranges("Content-Range: bytes 0-9/10"));
}

struct head_case {
    const char* head;
    bool drop_length;
    const char* expected;
};

TEST(validators, a_head_for_a_changed_body_loses_what_no_longer_holds) {
    const head_case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nAccept-Ranges: bytes\r\nETag: \"a\"\r\n\r\n", true,
         "HTTP/1.1 200 OK\r\nETag: W/\"a\"\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nETag: \"a\"\r\nContent-Length: 10\r\nAccept-Ranges: bytes\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nETag: W/\"a\"\r\nContent-Length: 10\r\n\r\n"},
        {"HTTP/1.1 200 OK\nAccept-Ranges: bytes\nX: 1\n\n", false, "HTTP/1.1 200 OK\nX: 1\n\n"},
        {"HTTP/1.1 200 OK\r\nETag: W/\"a\"\r\n\r\n", true, "HTTP/1.1 200 OK\r\nETag: W/\"a\"\r\n\r\n"},
    };
    for (const head_case& c : cases) {
        // The body repeats an Accept-Ranges line, so an edit that went past the head would be
        // noticed.
        const std::string body = "<p>Accept-Ranges: bytes\r\n</p>";
        char buffer[256] = {};
        const std::string whole = std::string(c.head) + body;
        std::memcpy(buffer, whole.data(), whole.size());
        const int head_length = static_cast<int>(std::strlen(c.head));
        const int change = revise_validators(buffer, static_cast<int>(whole.size()), head_length,
                                             static_cast<int>(sizeof buffer) - 1, c.drop_length);
        // The returned change is signed. The first case loses lines of 20 and 22 bytes and gains
        // the 2 bytes of W/, which makes -40.
        EXPECT_EQ(std::string(buffer, whole.size() + change), std::string(c.expected) + body) << c.head;
    }
}

TEST(validators, an_edit_that_does_not_fit_leaves_the_head) {
    const std::string head = "HTTP/1.1 200 OK\r\nETag: \"a\"\r\n\r\n";
    char buffer[64] = {};
    std::memcpy(buffer, head.data(), head.size());
    const int length = static_cast<int>(head.size());
    // The capacity passed equals the current length although the array is larger, so the 2 bytes
    // for W/ have no room and the change is 0.
    EXPECT_EQ(revise_validators(buffer, length, length, length, false), 0);
    EXPECT_EQ(std::string(buffer, head.size()), head);
}

TEST(validators, partial_content_is_read_from_the_status_line) {
    EXPECT_TRUE(is_partial_content("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/2\r\n\r\n"));
    // The 206 in a header field must not be mistaken for the status.
    EXPECT_FALSE(is_partial_content("HTTP/1.1 200 OK\r\nX: 206\r\n\r\n"));
}

}  // namespace
