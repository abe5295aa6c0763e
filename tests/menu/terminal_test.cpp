#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/terminal.h"

namespace {

// Puts another file on standard input for the length of a test.
class standard_input_swap : public ::testing::Test {
protected:
    void SetUp() override { saved = dup(STDIN_FILENO); }
    void TearDown() override {
        terminal_restore();
        dup2(saved, STDIN_FILENO);
        close(saved);
    }
    void use_as_input(int fd) {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    static bool line_editing() {
        termios state{};
        tcgetattr(STDIN_FILENO, &state);
        return (state.c_lflag & ICANON) != 0;
    }
    int saved = -1;
};

TEST_F(standard_input_swap, a_terminal_gives_single_keys_and_is_restored_once) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    use_as_input(slave);
    ASSERT_TRUE(line_editing());

    ASSERT_TRUE(terminal_enter_raw_mode());
    EXPECT_FALSE(line_editing());
    EXPECT_FALSE(terminal_enter_raw_mode());  // the first saved state is kept

    // No Enter: each byte arrives on its own, bytes above 127 as they are.
    ASSERT_EQ(write(master, "p\xff", 2), 2);
    EXPECT_EQ(terminal_read_char(), 'p');
    EXPECT_EQ(terminal_read_char(), 0xff);

    terminal_restore();
    EXPECT_TRUE(line_editing());
    terminal_restore();
    EXPECT_TRUE(line_editing());
    close(master);
}

TEST_F(standard_input_swap, a_pipe_is_read_as_it_is_and_ends_with_minus_one) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    use_as_input(ends[0]);
    EXPECT_FALSE(terminal_enter_raw_mode());
    ASSERT_EQ(write(ends[1], "a\n\x80", 3), 3);
    close(ends[1]);
    EXPECT_EQ(terminal_read_char(), 'a');
    EXPECT_EQ(terminal_read_char(), '\n');
    EXPECT_EQ(terminal_read_char(), 0x80);
    EXPECT_EQ(terminal_read_char(), -1);
    EXPECT_EQ(terminal_read_char(), -1);
    terminal_restore();  // nothing was saved: nothing happens
}

}  // namespace
