// Response heads repaired before they go on: blanks before a colon
// removed, folded lines joined, a Content-Length beside Transfer-Encoding
// dropped; a head with differing lengths ends the connection. The next
// response on the connection keeps its framing in each case.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/stream/stream_harness.h"

namespace {

// Sends response heads with irregular fields through the cycle and checks what goes on. Repairable
// heads are each followed by their body and a second response, relayed whole and in pieces, so
// that a wrong body end after the repair would disturb what follows. Heads whose lengths
// contradict each other or are invalid must end the cycle with an error, no output and a logged
// message.
class head_repair_test : public cycle_test<RESPONSE_DIRECTION> {};

// A 204 has no body, so this response is complete with its blank line.
const std::string next = "HTTP/1.1 204 No Content\r\nX-Next: 1\r\n\r\n";

TEST_F(head_repair_test, repairable_heads_go_on_repaired_and_the_next_response_keeps_its_framing) {
    struct repair_case {
        const char* name;
        std::string fields;  // after the status line, before the blank line
        std::string body;
        std::string repaired_fields;
    };
    const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
    // In the folded case the line end becomes two blanks in front of the one already there, so
    // three stand between a and b and the head keeps its size. The list 5, 5 names a single length
    // and passes as it came.
    const repair_case cases[] = {
        {"blank before the colon", "Content-Length : 5\r\n", "hello", "Content-Length: 5\r\n"},
        {"tabs before the colon", "X-Tab\t\t: a\r\nContent-Length: 5\r\n", "hello", "X-Tab: a\r\nContent-Length: 5\r\n"},
        {"folded line", "X-Fold: a\r\n b\r\nContent-Length: 5\r\n", "hello", "X-Fold: a   b\r\nContent-Length: 5\r\n"},
        {"length beside coding", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", chunked_body,
         "Transfer-Encoding: chunked\r\n"},
        {"coding with a blank before the colon and a length", "Transfer-Encoding : chunked\r\nContent-Length: 3\r\n",
         chunked_body, "Transfer-Encoding: chunked\r\n"},
        {"nothing to repair", "Content-Length: 5, 5\r\n", "hello", "Content-Length: 5, 5\r\n"},
    };
    for (const repair_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The binary type keeps translation out, so only the repair can change bytes.
        const std::string status = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
        const std::string input = status + c.fields + "\r\n" + c.body + next;
        const std::string expected = status + c.repaired_fields + "\r\n" + c.body + next;
        EXPECT_EQ(relay_whole(input).output, expected);
        EXPECT_EQ(relay(split_every(input, 7)).output, expected) << "in pieces of 7";
    }
}

TEST_F(head_repair_test, a_head_with_differing_lengths_ends_the_connection_unsent) {
    // Three ways to contradict: two fields, one list, and a negative number.
    for (const char* fields : {"Content-Length: 5\r\nContent-Length: 50\r\n", "Content-Length: 5, 6\r\n",
                               "Content-Length: -5\r\n"}) {
        SCOPED_TRACE(fields);
        take_log_messages();
        scripted_cycle cycle(RESPONSE_DIRECTION, s_);
        const cycle_outcome out =
            cycle.run({std::string("HTTP/1.1 200 OK\r\n") + fields + "\r\nhello" + next});
        EXPECT_EQ(out.last_result, RECV_ERROR);
        // Body and following response came in the same receive, and they must be held back as
        // well.
        EXPECT_EQ(out.output, "");
        const std::vector<std::string> messages = take_log_messages();
        EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                               [](const std::string& m) {
                                   return m.find(" : Bad response head (invalid or differing Content-Length) . "
                                                 "Connection closed .") != std::string::npos;
                               }),
                  messages.end());
    }
}

}  // namespace
