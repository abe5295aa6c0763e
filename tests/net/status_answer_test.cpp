// The relay's own answers: each status with its reason and page, labelled
// in the client's code page, and never written past the room given.
#include <string>

#include <gtest/gtest.h>

#include "codepage/codepage.h"
#include "control/settings.h"
#include "net/status_answer.h"
#include "tests/support/status_page.h"

namespace {

// The buffer starts filled with 0x7f and is cut to the returned length, so a result of 0 becomes
// an empty string.
std::string answer_text(int status, int room = 768) {
    std::string out(static_cast<std::size_t>(room), '\x7f');
    const int length = status_answer_text(status, out.data(), room);
    return out.substr(0, static_cast<std::size_t>(length));
}

TEST(status_answer, each_status_is_a_whole_page_in_the_client_code_page) {
    struct page_case {
        int status;
        const char* status_line;
        int client_page;
        const char* charset;
    };
    const page_case cases[] = {
        {502, "HTTP/1.1 502 Bad Gateway\r\n", CODEPAGE_KOI8, "koi8-r"},
        {503, "HTTP/1.1 503 Service Unavailable\r\n", CODEPAGE_UTF8, "utf-8"},
        {504, "HTTP/1.1 504 Gateway Timeout\r\n", CODEPAGE_866, "cp866"},
        {502, "HTTP/1.1 502 Bad Gateway\r\n", CODEPAGE_USER, "x-test-user"},
        {400, "HTTP/1.1 400 Bad Request\r\n", CODEPAGE_1251, "windows-1251"},
        {431, "HTTP/1.1 431 Request Header Fields Too Large\r\n", CODEPAGE_KOI8, "koi8-r"},
    };
    options.UserCharset = "x-test-user";
    for (const page_case& c : cases) {
        SCOPED_TRACE(c.status_line);
        // The charset label follows this setting, so it must be stored before the answer is built.
        settings.to_codepage.store(c.client_page);
        const std::string text = answer_text(c.status);
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test.
        EXPECT_EQ(text.rfind(c.status_line, 0), 0u) << text;
        EXPECT_TRUE(is_status_answer(text, c.status)) << text;
        EXPECT_NE(text.find(std::string("charset=") + c.charset + "\r\n"), std::string::npos) << text;
        // Both sides are truth values: the header must be present for 503 and absent for the other
        // statuses.
        EXPECT_EQ(text.find("\r\nRetry-After: ") != std::string::npos, c.status == 503) << text;
    }
    settings.to_codepage.store(CODEPAGE_KOI8);
}

TEST(status_answer, no_status_or_too_little_room_gives_nothing) {
    EXPECT_EQ(answer_text(ANSWER_NONE), "");
    EXPECT_EQ(answer_text(404), "");
    // Measured rather than written down, because the length changes with the charset label. If it
    // were 300, a room of 300 would give nothing and 301 the full 300 bytes.
    const int whole = static_cast<int>(answer_text(502).size());
    ASSERT_GT(whole, 0);
    EXPECT_EQ(answer_text(502, whole), "") << "the terminator needs a byte";
    EXPECT_EQ(answer_text(502, whole + 1).size(), static_cast<std::size_t>(whole));
    // Nothing beyond the room is touched.
    std::string out(static_cast<std::size_t>(whole) + 8, '\x7f');
    // The buffer is really larger than the 40 bytes announced, so a write past the room lands in
    // memory the test owns and shows up as a changed filler byte.
    EXPECT_EQ(status_answer_text(502, out.data(), 40), 0);
    EXPECT_EQ(out.substr(40), std::string(out.size() - 40, '\x7f'));
}

}  // namespace
