// What a receive takes ahead comes out of later receives in the order the
// socket delivered it, before anything the socket brings later and before
// its end; a receive without fill never takes more than it was asked for.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "stream/read_ahead.h"

namespace {

class read_ahead_test : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0); }
    void TearDown() override {
        ::close(pair_[0]);
        if (pair_[1] >= 0) ::close(pair_[1]);
    }
    void write_peer(const std::string& text) {
        ASSERT_EQ(::send(pair_[1], text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    void close_peer() {
        ::close(pair_[1]);
        pair_[1] = -1;
    }
    // One receive of at most size bytes; "<end>" at the peer's close,
    // "<none>" when it failed (nothing there for a receive that may not wait).
    std::string take(int size, bool wait, bool fill) {
        std::string out(static_cast<std::size_t>(size), '\0');
        const int n = receive_with_read_ahead(ahead_, pair_[0], out.data(), size, wait, fill);
        if (n == 0) return "<end>";
        if (n < 0) return "<none>";
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

    int pair_[2] = {-1, -1};
    read_ahead ahead_;
};

std::string pattern(char first, std::size_t size) {
    std::string s;
    for (std::size_t i = 0; i < size; ++i) s += static_cast<char>(first + i % 23);
    return s;
}

TEST_F(read_ahead_test, HeldBytesComeOutInOrderAndBeforeTheEnd) {
    const std::string sent = pattern('a', 5000);
    write_peer(sent);
    close_peer();
    EXPECT_EQ(take(100, true, true), sent.substr(0, 100));
    EXPECT_EQ(ahead_.count, 4900);
    // Served from what is held, whatever the socket says.
    EXPECT_EQ(take(3000, false, false), sent.substr(100, 3000));
    EXPECT_EQ(take(3000, true, false), sent.substr(3100));
    EXPECT_EQ(ahead_.count, 0);
    EXPECT_EQ(take(100, true, true), "<end>");
}

TEST_F(read_ahead_test, HeldBytesComeBeforeWhatTheSocketBringsLater) {
    const std::string first = pattern('a', 700);
    const std::string later = pattern('A', 300);
    write_peer(first);
    EXPECT_EQ(take(200, true, true), first.substr(0, 200));
    write_peer(later);
    std::string rest;
    for (int i = 0; i < 10 && rest.size() < 800; ++i) rest += take(1000, true, false);
    EXPECT_EQ(rest, first.substr(200) + later);
}

TEST_F(read_ahead_test, WithoutFillAReceiveTakesOnlyWhatItAsks) {
    const std::string sent = pattern('a', 900);
    write_peer(sent);
    EXPECT_EQ(take(100, true, false), sent.substr(0, 100));
    EXPECT_EQ(ahead_.count, 0);
    EXPECT_EQ(take(1000, false, false), sent.substr(100));
    // Nothing left anywhere: a receive that may not wait finds nothing.
    EXPECT_EQ(take(100, false, true), "<none>");
}

TEST_F(read_ahead_test, ClearedBytesAreNeverHandedOut) {
    const std::string first = pattern('a', 600);
    const std::string later = pattern('A', 50);
    write_peer(first);
    EXPECT_EQ(take(100, true, true), first.substr(0, 100));
    clear_read_ahead(ahead_);
    write_peer(later);
    EXPECT_EQ(take(100, true, false), later);
}

}  // namespace
