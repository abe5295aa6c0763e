// The menu driven as a person drives it: the real program on a
// pseudo-terminal, keys typed one at a time, the screen read back, and the
// traffic relayed from a scripted origin server checked after each change.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/valtro_process.h"

namespace {

// An upper limit only: each wait returns as soon as its condition holds.
constexpr int WAIT_MS = 15000;
const std::string BODY_UTF8 = "Привет, мир! Съешь же ещё этих мягких французских булок.";

std::string body_1251() { return iconv_convert(BODY_UTF8, "UTF-8", "CP1251"); }

std::string text_response() {
    const std::string body = body_1251();
    // The length is that of the converted body. In windows-1251 a Cyrillic letter takes one byte,
    // so the first word counts 6, where its UTF-8 form would count 12.
    return "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=windows-1251\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct response {
    std::string header;
    std::string body;
};

// Each call opens a new connection and reads until the relay closes it, so it shows the settings
// in force for that one request. A failed connection gives an empty response, which the callers'
// comparisons reject.
response fetch(std::uint16_t port) {
    owned_socket client(connect_loopback(port));
    if (!client.valid()) return {};
    send_text(client.get(), "GET / HTTP/1.0\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
    const std::string all = receive_until_close(client.get(), WAIT_MS);
    const std::size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return {all, ""};
    // The header keeps the line feed of its last line, so a search for a whole line ending in
    // "\r\n" works for that one too. For "A: b\r\n\r\nxy" the blank line is found at 4, the header
    // is "A: b\r\n" and the body "xy".
    return {all.substr(0, end + 2), all.substr(end + 4)};
}

class menu_console : public ::testing::Test {
protected:
    // Returns once the relay accepts connections and the first menu is drawn to its prompt. The
    // mark is still 0, so this wait searches the whole screen.
    void start(const char* ansi) {
        relay_port = free_loopback_port();
        // The pair "1251", "0" starts the relay translating windows-1251 to koi8-r, the state from
        // which the tests count their key presses. The last argument turns the colours on or off.
        relay = std::make_unique<valtro_process>(
            std::vector<std::string>{std::to_string(relay_port), "127.0.0.1", std::to_string(origin.port()), "1251", "0",
                                     "0", "1", "4", "2", "0", "valtro.log", ansi},
            make_work_dir(), console_kind::terminal);
        ASSERT_TRUE(relay->started());
        ASSERT_TRUE(wait_for_listener(relay_port, WAIT_MS)) << relay->error_text();
        ASSERT_TRUE(wait_screen("\t\tYour choice : ")) << relay->screen_text();
    }

    // Types keys; later waits look only at what was drawn after them.
    void press(std::string_view keys) {
        // The mark is taken before typing, since the echo and the new drawing may arrive before
        // type returns.
        mark = relay->screen_text().size();
        ASSERT_TRUE(relay->type(keys));
    }
    // Text drawn before the last key cannot satisfy the wait, even when the same line was on the
    // screen already.
    bool wait_screen(const std::string& text) {
        return wait_until([&] { return relay->screen_text().find(text, mark) != std::string::npos; }, WAIT_MS);
    }
    // One drawing after the last key, up to and including its prompt.
    bool wait_drawings(int count) {
        // The prompt ends a drawing, so counting prompts after the mark counts finished drawings.
        return wait_until(
            [&] {
                const std::string screen = relay->screen_text();
                int prompts = 0;
                for (std::size_t at = screen.find("Your choice : ", mark); at != std::string::npos;
                     at = screen.find("Your choice : ", at + 1))
                    ++prompts;
                return prompts >= count;
            },
            WAIT_MS);
    }
    std::string since_mark() { return relay->screen_text().substr(mark); }

    void exit_with_e() {
        press("E");
        // Leaving by key gives exit code 0 and "signal 0" in the log; a real signal shows its
        // number in both places.
        EXPECT_EQ(relay->wait_exit(WAIT_MS), 0) << relay->error_text();
        EXPECT_NE(relay->file_text("valtro.log").find("\tMain thread : Exit (signal 0) .\n"), std::string::npos)
            << relay->file_text("valtro.log");
    }

    // Declared before the relay, so it is destroyed after it and the relay never outlives the
    // server it forwards to.
    origin_server origin{origin_server::replying(text_response())};
    std::uint16_t relay_port = 0;
    std::unique_ptr<valtro_process> relay;
    std::size_t mark = 0;
};

TEST_F(menu_console, client_code_page_keys_change_the_next_response) {
    start("0");
    EXPECT_EQ(fetch(relay_port).body, iconv_convert(BODY_UTF8, "UTF-8", "KOI8-R"));

    struct page_case {
        const char* key;
        const char* name;
        const char* iconv_name;
    };
    // The relay starts with koi8-r, so the first key already changes the page, and the last one
    // brings the first page back.
    const page_case pages[] = {{"0", "cp866", "CP866"},
                               {"8", "iso-8859-5", "ISO-8859-5"},
                               {"7", "windows-1251", "CP1251"},
                               {"6", "koi8-r", "KOI8-R"}};
    for (const page_case& p : pages) {
        press(p.key);
        // The new line on the screen shows that the key has been handled; a request sent earlier
        // could still be answered in the old page.
        ASSERT_TRUE(wait_screen(std::string("windows-1251 <-> ") + p.name + " (Text only)")) << since_mark();
        EXPECT_EQ(fetch(relay_port).body, iconv_convert(BODY_UTF8, "UTF-8", p.iconv_name)) << p.key;
    }
    exit_with_e();
}

// What a UTF-8 side does to the text is the conversion's business; here
// the keys must select it, show it, keep the relay serving, and let the
// old page come back.
TEST_F(menu_console, utf8_keys_select_either_side_and_l_cycles_the_lacking_mode) {
    start("0");
    press("V");
    ASSERT_TRUE(wait_screen("Current translation : windows-1251 <-> utf-8 (Text only) (Hex chars)\r\n"))
        << since_mark();
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    EXPECT_EQ(fetch(relay_port).header.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    press("u");
    ASSERT_TRUE(wait_screen("Current translation : utf-8 <-> utf-8 (Text only)")) << since_mark();
    // Three presses go through the whole cycle, so the list ends with the mode the relay started
    // in.
    const char* lacking[] = {"Stand-in, else '?'", "Always '?'", "&#N; in HTML and XML, else stand-in"};
    for (const char* label : lacking) {
        press("L");
        ASSERT_TRUE(wait_screen(std::string("codepage lacks : ") + label + "\r\n")) << since_mark();
    }
    // Only the origin side changes here; the client side stays utf-8 until the 6 key.
    press("2");
    ASSERT_TRUE(wait_screen("windows-1251 <-> utf-8 ")) << since_mark();
    press("6");
    ASSERT_TRUE(wait_screen("windows-1251 <-> koi8-r ")) << since_mark();
    // An exact body shows that the koi8-r conversion works again after UTF-8 was selected on both
    // sides.
    EXPECT_EQ(fetch(relay_port).body, iconv_convert(BODY_UTF8, "UTF-8", "KOI8-R"));
    exit_with_e();
}

TEST_F(menu_console, keys_need_no_enter_and_each_is_followed_by_a_line_feed) {
    start("0");
    // This key has no function, yet it is echoed and followed by a full drawing like the others.
    press("z");
    ASSERT_TRUE(wait_drawings(1));
    // The key's echo, the menu's line feed, then the next drawing in place
    // of the last one, still without colours.
    const std::string redraw = "z\r\n\x1b[H\x1b[2J";
    EXPECT_EQ(since_mark().rfind(redraw + "Valtro Proxy version 2.13 (", 0), 0u) << since_mark();
    // The search starts behind the cursor-home and clear-screen codes, so another escape character
    // would mean colours although they are off.
    EXPECT_EQ(since_mark().find('\x1b', redraw.size()), std::string::npos) << since_mark();

    // The changes add up: each line waited for also contains what the earlier keys set.
    press("3");
    ASSERT_TRUE(wait_screen("Current translation : iso-8859-5 <-> koi8-r (Text only) (Hex chars)"));
    press("a");
    ASSERT_TRUE(wait_screen("iso-8859-5 <-> koi8-r (All bytes) (Hex chars)"));
    press("H");
    ASSERT_TRUE(wait_screen("iso-8859-5 <-> koi8-r (All bytes) (No hex)"));
    exit_with_e();
}

TEST_F(menu_console, p_t_and_y_cycle_on_the_screen_and_t_in_the_traffic) {
    start("0");
    // The list begins one step after the starting order, so the five presses end on the setting
    // the relay began with.
    const char* orders[] = {"Ignore headers", "Look in MIME-header only", "Look in META only",
                            "Look in MIME-header then META", "Look in META then MIME-header"};
    for (const char* order : orders) {
        press("p");
        ASSERT_TRUE(wait_screen(std::string("option : ") + order + "\r\n")) << since_mark();
    }

    // The origin sends "charset=windows-1251"; a line feed straight after "text/html" proves that
    // the starting mode cut it.
    EXPECT_NE(fetch(relay_port).header.find("Content-Type: text/html\r\n"), std::string::npos);
    struct mime_step {
        const char* label;
        const char* header_line;
    };
    // One full cycle from the starting mode back to it. The origin names a charset in its header,
    // so both replacing modes give the same line, with the client's koi8-r.
    const mime_step mime_steps[] = {
        {"Replace charset, add if none", "Content-Type: text/html; charset=koi8-r\r\n"},
        {"Pass w/o changes", "Content-Type: text/html; charset=windows-1251\r\n"},
        {"Replace charset", "Content-Type: text/html; charset=koi8-r\r\n"},
        {"Cut only '; charset=xxx'", "Content-Type: text/html\r\n"},
    };
    for (const mime_step& step : mime_steps) {
        press("T");
        ASSERT_TRUE(wait_screen(std::string("MIME-header option : ") + step.label + "\r\n")) << since_mark();
        EXPECT_NE(fetch(relay_port).header.find(step.header_line), std::string::npos) << step.label;
    }

    // These modes are checked on the screen only, also for one full cycle.
    const char* meta_labels[] = {"Replace charset", "Cut only '; charset=xxx'", "Pass w/o changes", "Cut all"};
    for (const char* label : meta_labels) {
        press("y");
        ASSERT_TRUE(wait_screen(std::string("(with Content-Type) : ") + label + "\r\n")) << since_mark();
    }
    exit_with_e();
}

TEST_F(menu_console, any_bytes_leave_the_settings_and_the_relay_alone) {
    start("0");
    const std::string before = "Current translation : windows-1251 <-> koi8-r (Text only) (Hex chars)";
    std::string junk;
    // The loop gives 19 bytes, from 128 to 254 in steps of 7.
    for (int byte = 128; byte < 256; byte += 7) junk += static_cast<char>(byte);
    junk += "\r\n\t qxz!\x01\x1b[A";
    press(junk);
    // One drawing is expected for each byte, 31 in all with the 12 added after the loop, so the
    // checks below wait until the relay has read the whole input.
    ASSERT_TRUE(wait_drawings(static_cast<int>(junk.size())));
    EXPECT_NE(since_mark().rfind(before), std::string::npos);
    EXPECT_NE(since_mark().rfind("MIME-header option : Cut only '; charset=xxx'\r\n"), std::string::npos);
    EXPECT_TRUE(relay->running());
    EXPECT_EQ(fetch(relay_port).body, iconv_convert(BODY_UTF8, "UTF-8", "KOI8-R"));
    exit_with_e();
}

TEST_F(menu_console, ansi_clears_the_screen_for_each_drawing_and_colours_it) {
    start("1");
    // The title's colour codes must follow the clearing directly, with nothing printed between
    // them.
    EXPECT_NE(relay->screen_text().find("\x1b[H\x1b[2J\x1b[1;32;40mValtro Proxy version 2.13 ("), std::string::npos);
    EXPECT_NE(relay->screen_text().find("\x1b[1;37;42mE\x1b[0;37;40m Exit program"), std::string::npos);
    press("7");
    ASSERT_TRUE(wait_drawings(1));
    // No line feed after the key: the echo runs straight into the clearing.
    EXPECT_EQ(since_mark().rfind("7\x1b[H\x1b[2J", 0), 0u) << since_mark();
    // Both page names are highlighted, and the colours return to normal before the arrow between
    // them.
    EXPECT_NE(since_mark().find("\x1b[1;37;40mwindows-1251\x1b[0;37;40m <-> \x1b[1;37;40mwindows-1251"),
              std::string::npos);
    exit_with_e();
}

// 65001 on the command line selects UTF-8 for either side, as the keys do.
TEST(menu_console_command_line, code_page_65001_is_utf8_on_both_sides) {
    // The server is declared first so that it is still there when the relay is destroyed at the
    // end of the test.
    origin_server origin(origin_server::replying(text_response()));
    const std::uint16_t port = free_loopback_port();
    valtro_process relay({std::to_string(port), "127.0.0.1", std::to_string(origin.port()), "65001", "65001", "0", "1",
                          "4", "2", "0", "valtro.log", "0"},
                         make_work_dir(), console_kind::terminal);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    ASSERT_TRUE(wait_until(
        [&] { return relay.screen_text().find("Current translation : utf-8 <-> utf-8 (Text only)") != std::string::npos; },
        WAIT_MS))
        << relay.screen_text();
    EXPECT_EQ(fetch(port).header.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    relay.type("E");
    EXPECT_EQ(relay.wait_exit(WAIT_MS), 0);
}

TEST(menu_console_input, the_end_of_input_leaves_the_relay_running_until_a_signal) {
    origin_server origin(origin_server::replying(text_response()));
    const std::uint16_t port = free_loopback_port();
    // No console kind is passed here, and the menu is read as plain output instead of a terminal
    // screen.
    valtro_process relay({std::to_string(port), "127.0.0.1", std::to_string(origin.port()), "1251", "0", "0", "1", "4",
                          "2", "0", "valtro.log", "0"});
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    // One drawing, then the end of input is seen and nothing more is drawn.
    ASSERT_TRUE(wait_until([&] { return relay.output_text().find("Your choice : ") != std::string::npos; }, WAIT_MS));
    EXPECT_EQ(fetch(port).body, iconv_convert(BODY_UTF8, "UTF-8", "KOI8-R"));
    EXPECT_TRUE(relay.running());
    const std::string output = relay.output_text();
    // At least one prompt is known to be there, so equal first and last positions mean exactly
    // one, even after a request was served.
    EXPECT_EQ(output.find("Your choice : "), output.rfind("Your choice : "));

    relay.send_signal(SIGTERM);
    // The exit code is the number of the signal, and the log line below carries the same number,
    // 15.
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
    EXPECT_NE(relay.file_text("valtro.log").find("\tMain thread : Exit (signal 15) .\n"), std::string::npos);
}

// A log on standard error would print into the menu when both share the
// terminal: it goes to valtro.log then, and stays on standard error when
// that is elsewhere.
struct log_placement_case {
    const char* what;
    console_kind console;
    bool log_in_file;
};

// GoogleTest finds this by the argument's namespace, so it must stay beside the type. Failures
// then show the description and not the raw bytes of the struct.
void PrintTo(const log_placement_case& c, std::ostream* out) { *out << c.what; }

class menu_console_log : public ::testing::TestWithParam<log_placement_case> {};

TEST_P(menu_console_log, a_log_on_the_screens_terminal_goes_to_a_file) {
    const log_placement_case& c = GetParam();
    origin_server origin(origin_server::replying(text_response()));
    const std::uint16_t port = free_loopback_port();
    // The arguments stop before the log file name and the colour switch, so the program itself
    // must choose where the log goes.
    valtro_process relay({std::to_string(port), "127.0.0.1", std::to_string(origin.port()), "1251", "0", "0"},
                         make_work_dir(), c.console);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS));
    ASSERT_TRUE(wait_until([&] { return relay.screen_text().find("\t\tYour choice : ") != std::string::npos; }, WAIT_MS));
    EXPECT_EQ(fetch(port).body, iconv_convert(BODY_UTF8, "UTF-8", "KOI8-R"));
    // The text is read again at each call, so the wait below sees the log grow.
    const auto log_text = [&] { return c.log_in_file ? relay.file_text("valtro.log") : relay.error_text(); };
    // Once a request is known to be logged, its absence from the screen means something.
    ASSERT_TRUE(wait_until([&] { return log_text().find("\tServer thread : New request from address 127.0.0.1 .\n") != std::string::npos; }, WAIT_MS))
        << log_text();
    relay.type("E");
    EXPECT_EQ(relay.wait_exit(WAIT_MS), 0);
    EXPECT_NE(log_text().find("\tMain thread : Exit (signal 0) .\n"), std::string::npos) << log_text();

    const std::string screen = relay.screen_text();
    EXPECT_EQ(screen.find("Server thread :"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Main thread :"), std::string::npos) << screen;
    const std::string notice = "Startup : Log goes to valtro.log while the status screen is shown .\r\n";
    if (c.log_in_file) {
        // The notice must be the very first output, with the menu's title right after it.
        EXPECT_EQ(screen.rfind(notice + "Valtro Proxy version", 0), 0u) << screen;
    } else {
        // With standard error elsewhere, no file may be created and no notice given.
        EXPECT_FALSE(std::filesystem::exists(relay.work_dir() + "/valtro.log"));
        EXPECT_EQ(relay.error_text().find(notice), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    LogPlacement, menu_console_log,
    ::testing::Values(log_placement_case{"standard error on the terminal", console_kind::shared_terminal, true},
                      log_placement_case{"standard error elsewhere", console_kind::terminal, false}));

}  // namespace
