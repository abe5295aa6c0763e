// The status screen as a person sees it on a terminal of 80 columns and 24
// rows: the real program in a tmux window of that size, a key typed, and
// the window read back after each one.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/shell_command.h"
#include "tests/support/valtro_process.h"

namespace {

// An upper limit for each wait, not a fixed delay.
constexpr int WAIT_MS = 15000;
// The prompt stands on this row, the last one drawn, which leaves two rows of the window free.
constexpr int DRAWING_ROWS = 22;

// One tmux server of the test's own, with one window running the program.
class terminal_window {
public:
    // The process id and a free port make the socket name differ between tests that run at the
    // same time, so each talks to its own server.
    terminal_window(const std::string& command, const std::string& dir)
        : socket_("valtro-test-" + std::to_string(getpid()) + "-" + std::to_string(free_loopback_port())),
          dir_(dir) {
        // A clear of the whole window must not count as rows scrolled off.
        write_file(dir + "/tmux.conf", "set -g scroll-on-clear off\n");
        // The session is detached, so the test itself needs no terminal. Success only means that
        // the window exists, not that the program has drawn anything. The configuration file has
        // to be written by now, as tmux reads it when the server starts.
        started_ = tmux("new-session -d -x 80 -y 24 -s screen " + shell_quoted(command)).status == 0;
    }
    // The program takes the hang-up that ending the server sends as its
    // reload signal, so it is stopped first.
    ~terminal_window() {
        // The test starts the program with exec, so it takes the place of the shell and the pane's
        // process id is its own.
        const int pane = std::atoi(tmux("display-message -p -t screen '#{pane_pid}'").output.c_str());
        // atoi gives 0 when tmux printed no number, and kill with 0 would signal the test's whole
        // process group.
        if (pane > 0) kill(pane, SIGTERM);
        tmux("kill-server");
    }
    bool started() const { return started_; }
    // The capture is plain text without colour sequences, so the same expected rows serve both
    // colour modes.
    std::vector<std::string> rows() {
        std::vector<std::string> lines;
        std::istringstream text(tmux("capture-pane -p -t screen").output);
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    int scrolled_rows() { return std::atoi(tmux("display-message -p -t screen '#{history_size}'").output.c_str()); }
    // With -l the key is sent as literal text and not looked up as a tmux key name.
    bool type(const std::string& key) { return tmux("send-keys -t screen -l " + shell_quoted(key)).status == 0; }

private:
    // Runs in dir_, where the relative name tmux.conf is found. Arguments go through a shell, so
    // callers quote whatever it would interpret, such as the # of a format.
    command_result tmux(const std::string& arguments) {
        return run_shell("tmux -f tmux.conf -L " + socket_ + " " + arguments, dir_);
    }
    std::string socket_;
    std::string dir_;
    bool started_ = false;
};

struct key_case {
    const char* key;
    int row;  // 1-based
    const char* shows;
};

// Each key, and the row of the window that shows its effect.
constexpr key_case keys[] = {
    {"3", 3, "Current translation : iso-8859-5 <-> koi8-r (Text only) (Hex chars)"},
    {"8", 3, "Current translation : iso-8859-5 <-> iso-8859-5 (Text only) (Hex chars)"},
    {"a", 3, "Current translation : iso-8859-5 <-> iso-8859-5 (All bytes) (Hex chars)"},
    {"H", 3, "Current translation : iso-8859-5 <-> iso-8859-5 (All bytes) (No hex)"},
    {"p", 4, "        Search substring '; charset=xxx' option : Ignore headers"},
    {"p", 4, "        Search substring '; charset=xxx' option : Look in MIME-header only"},
    {"t", 5, "        Cut from MIME-header option : Replace charset, add if none"},
    {"t", 5, "        Cut from MIME-header option : Pass w/o changes"},
    {"y", 6, "        Cut from META (with Content-Type) : Replace charset"},
    {"L", 7, "        The client's codepage lacks : Stand-in, else '?'"},
    {"z", 3, "Current translation : iso-8859-5 <-> iso-8859-5 (All bytes) (No hex)"},
    {"V", 3, "Current translation : iso-8859-5 <-> utf-8 (All bytes) (No hex)"},
};

// Rows count from 1, and the size is checked before the row is indexed. Only the start of the row
// has to match.
bool row_is(const std::vector<std::string>& rows, int row, const std::string& text) {
    return static_cast<int>(rows.size()) >= row && rows[static_cast<std::size_t>(row - 1)].rfind(text, 0) == 0;
}

class menu_terminal : public ::testing::TestWithParam<const char*> {};

TEST_P(menu_terminal, every_drawing_fills_the_80_by_24_window_from_its_top_row_and_nothing_scrolls) {
    if (!command_exists("tmux")) {
        // Where the tools are required, a missing tmux fails the test, so it cannot go unnoticed
        // as a skip.
        if (tools_required()) FAIL() << "tmux is required under CI";
        GTEST_SKIP() << "tmux is not installed";
    }
    origin_server origin(origin_server::replying("HTTP/1.0 200 OK\r\n\r\nok"));
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    const std::string command = shell_quoted(built_program()) + " " + std::to_string(port) + " 127.0.0.1 " +
                                std::to_string(origin.port()) + " 1251 0 0 1 4 2 0 valtro.log " + GetParam();
    terminal_window window("cd " + shell_quoted(dir) + " && exec " + command, dir);
    ASSERT_TRUE(window.started());
    // With five-digit ports this row takes 64 columns at most, so it is never cut to fit the
    // window.
    const std::string listening =
        "Listening on 0.0.0.0:" + std::to_string(port) + ", [::]:" + std::to_string(port) + ", upstream 127.0.0.1:" +
        std::to_string(origin.port());
    // Keys are typed only after the first drawing, which also confirms the starting values that
    // the key table builds on.
    ASSERT_TRUE(wait_until([&] { return row_is(window.rows(), 3, "Current translation : windows-1251 <-> koi8-r"); },
                           WAIT_MS));

    // Settings carry over from key to key, so the order of the table matters. The search order
    // starts at 4, so the first p wraps to 0 and the second gives 1; t goes from 2 to 3 and then
    // to -1. The key z changes nothing and must leave the row as it was.
    for (const key_case& k : keys) {
        ASSERT_TRUE(window.type(k.key));
        std::vector<std::string> rows;
        const bool shown = wait_until(
            [&] {
                // Assigned to the outer variable so that the last window read is still there for
                // the checks and messages after the wait.
                rows = window.rows();
                // The prompt is drawn last, so asking for it too avoids judging a half-drawn
                // window. Its two tabs show as 16 spaces.
                return row_is(rows, k.row, k.shows) && row_is(rows, DRAWING_ROWS, "                Your choice :");
            },
            WAIT_MS);
        std::string all;
        for (const std::string& row : rows) all += row + "|\n";
        ASSERT_TRUE(shown) << "after " << k.key << ":\n" << all;
        EXPECT_TRUE(row_is(rows, 1, "Valtro Proxy version ")) << "after " << k.key << ":\n" << all;
        EXPECT_TRUE(row_is(rows, 2, listening)) << all;
        EXPECT_TRUE(row_is(rows, 21, "E Exit program")) << all;
        EXPECT_EQ(window.scrolled_rows(), 0) << "after " << k.key << ":\n" << all;
    }
}

INSTANTIATE_TEST_SUITE_P(colours, menu_terminal, ::testing::Values("0", "1"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "1" ? "ansi" : "plain";
                         });

}  // namespace
