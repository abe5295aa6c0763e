/*
 * Runs the real log writer thread against files in a temporary directory and reads back what it
 * wrote. Messages pass from log_message through the process-wide queue to the writer, which puts
 * each on disk as a stamp line and a message line. Since that queue and the log destination are
 * shared by the whole process, the fixture sets both anew before each test and points the log back
 * at stderr afterwards. Tests choose when the writer starts, so they can fill the queue, change
 * the destination or ask for a stop before it runs.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "platform/thread.h"
#include "tests/support/valtro_process.h"

namespace {

constexpr int WAIT_MS = 10000;

bool writer_stopped() {
    log_queue& q = process_log_queue();
    // The writer runs on another thread, so the queue's state is read under its lock.
    std::lock_guard<std::mutex> hold(q.lock);
    return q.writer_stopped;
}

// Empty means the writer has taken the last message, not that it has finished writing it; the full
// pipe test relies on that difference.
bool queue_empty() {
    log_queue& q = process_log_queue();
    std::lock_guard<std::mutex> hold(q.lock);
    return q.read_index == q.write_index;
}

// Splits the log into (stamp, message) entries.
std::vector<std::pair<std::string, std::string>> entries_of(const std::string& log) {
    // A stamp whose message line has not arrived yet is left out, so polling a growing file does
    // not count it as an entry.
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream lines(log);
    std::string stamp, message;
    while (std::getline(lines, stamp) && std::getline(lines, message)) entries.emplace_back(stamp, message);
    return entries;
}

class log_writer_test : public ::testing::Test {
protected:
    void SetUp() override {
        directory = make_work_dir(false);
        path = directory + "/valtro.log";
        file = std::fopen(path.c_str(), "a");
        ASSERT_NE(file, nullptr);
        writer_id.store(-1);
        // Starting the shared queue afresh keeps a stop or unread messages from an earlier test
        // out of this one.
        log_queue_init();
        log_configure(file, true);
    }
    void TearDown() override {
        // The log is moved off the file before the file is closed, so it never points at a closed
        // stream.
        log_configure(stderr, false);
        if (file != nullptr) std::fclose(file);
        std::filesystem::remove_all(directory);
    }
    void start_writer() {
        ASSERT_TRUE(start_thread(log_writer, &writer_id));
        // The id changes from -1 once the thread has started, so callers can use writer_id in the
        // texts they expect.
        ASSERT_TRUE(wait_until([this] { return writer_id.load() != -1; }, WAIT_MS));
    }

    std::string directory;
    std::string path;
    std::FILE* file = nullptr;
    std::atomic<std::int32_t> writer_id{-1};  // the slot the writer reports its id in
};

TEST_F(log_writer_test, writes_stamped_entries_in_order_and_nothing_after_stop) {
    start_writer();
    EXPECT_NE(writer_id.load(), current_thread_id());
    for (int i = 0; i < 5; ++i) log_message("Thread %d : entry %d .", 7, i);
    ASSERT_TRUE(wait_until([&] { return entries_of(read_file(path)).size() == 5; }, WAIT_MS));

    const auto entries = entries_of(read_file(path));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(entries[i].first.size(), 24u) << entries[i].first;
        EXPECT_EQ(entries[i].second, "\tThread 7 : entry " + std::to_string(i) + " .");
    }

    // True means the writer ended within the bounded wait. No thread is left to write after that,
    // so the file can be compared at once, without polling.
    EXPECT_TRUE(log_writer_stop());
    EXPECT_TRUE(writer_stopped());
    const std::string before = read_file(path);
    log_message("after the stop");
    EXPECT_EQ(read_file(path), before);
}

TEST_F(log_writer_test, messages_queued_before_the_writer_starts_are_written) {
    log_message("Startup : early .");
    start_writer();
    ASSERT_TRUE(wait_until([&] { return entries_of(read_file(path)).size() == 1; }, WAIT_MS));
    EXPECT_EQ(entries_of(read_file(path))[0].second, "\tStartup : early .");
    EXPECT_TRUE(log_writer_stop());
    EXPECT_TRUE(writer_stopped());
}

TEST_F(log_writer_test, messages_lost_to_a_full_queue_are_counted_where_they_were_lost) {
    const int stored = LOG_QUEUE_SLOTS - 1;
    for (int i = 0; i < stored; ++i) log_message("Thread 7 : before %d .", i);
    // The queue is full and no writer is taking from it yet, so these four are only counted.
    for (int i = 0; i < 4; ++i) log_message("Thread 7 : lost %d .", i);
    start_writer();
    // Waiting for an empty queue guarantees room for the next message, which would otherwise add
    // to the losses.
    ASSERT_TRUE(wait_until(queue_empty, WAIT_MS));
    log_message("Thread 7 : after .");
    // The two extra entries are the report of the losses and the message sent after them.
    ASSERT_TRUE(wait_until([&] { return entries_of(read_file(path)).size() == stored + 2u; }, WAIT_MS));

    const auto entries = entries_of(read_file(path));
    EXPECT_EQ(entries[stored - 1].second, "\tThread 7 : before " + std::to_string(stored - 1) + " .");
    EXPECT_EQ(entries[stored].first.size(), 24u);
    // The writer composes the report itself, under its own thread id. With 100 slots it is
    // entries[99], between "before 98" and "after".
    EXPECT_EQ(entries[stored].second,
              "\tThread " + std::to_string(writer_id.load()) + " : Log queue full . 4 messages dropped .");
    EXPECT_EQ(entries[stored + 1].second, "\tThread 7 : after .");
    EXPECT_TRUE(log_writer_stop());
}

TEST_F(log_writer_test, a_new_destination_takes_the_messages_put_after_the_change_and_the_old_file_is_closed) {
    // Queued first, so the writer meets them only after the change was made.
    for (int i = 0; i < 3; ++i) log_message("Thread 7 : old %d .", i);
    const std::string next_path = directory + "/next.log";
    std::FILE* next = std::fopen(next_path.c_str(), "a");
    ASSERT_NE(next, nullptr);
    // The change keeps its place among the queued messages: the three already waiting still go to
    // the old file, and only the later one goes to the new.
    log_switch_destination(next, false);
    log_message("Thread 7 : new .");
    start_writer();
    ASSERT_TRUE(wait_until([&] { return entries_of(read_file(next_path)).size() == 1; }, WAIT_MS));
    EXPECT_TRUE(log_writer_stop());

    const auto old_entries = entries_of(read_file(path));
    ASSERT_EQ(old_entries.size(), 3u);
    EXPECT_EQ(old_entries[2].second, "\tThread 7 : old 2 .");
    EXPECT_EQ(entries_of(read_file(next_path))[0].second, "\tThread 7 : new .");
    EXPECT_EQ(log_destination(), next);
    // The writer closed the old file: closing it here again would be wrong.
    file = next;
}

TEST_F(log_writer_test, rejections_lost_to_a_full_queue_are_reported_with_when_they_began) {
    const int stored = LOG_QUEUE_SLOTS - 1;
    for (int i = 0; i < stored; ++i) log_message("Thread 7 : before %d .", i);
    // Rejections are counted apart from ordinary messages, and their report also tells when they
    // began.
    for (int i = 0; i < 5; ++i) log_rejection("Server thread : Too many thread . New request rejected .");
    start_writer();
    ASSERT_TRUE(wait_until([&] { return entries_of(read_file(path)).size() == stored + 1u; }, WAIT_MS));

    const auto entries = entries_of(read_file(path));
    // This report comes straight after the first message taken instead of at the place of the
    // loss, so the last stored message moves to index stored.
    const std::string report = entries[1].second;
    const std::string start = "\tThread " + std::to_string(writer_id.load()) + " : Log queue full . 5 requests rejected since ";
    ASSERT_EQ(report.compare(0, start.size(), start), 0) << report;
    // A time stamp of 24 characters, then the full stop.
    EXPECT_EQ(report.size(), start.size() + 24 + 2) << report;
    EXPECT_EQ(report.substr(report.size() - 2), " .");
    EXPECT_EQ(entries[stored].second, "\tThread 7 : before " + std::to_string(stored - 1) + " .");
    EXPECT_TRUE(log_writer_stop());
}

TEST_F(log_writer_test, a_stop_before_the_writer_runs_lets_it_write_nothing) {
    log_message("never written");
    // The stop succeeds although no writer has ever run, and the request is still in force when
    // one starts.
    EXPECT_TRUE(log_writer_stop());
    start_writer();
    // The writer leaves at once: the queue keeps its message.
    EXPECT_FALSE(queue_empty());
    EXPECT_EQ(read_file(path), "");
}

TEST_F(log_writer_test, a_writer_stuck_on_a_full_pipe_cannot_hang_the_stop) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Fill the pipe so the writer's next write blocks.
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'f');
    // In non-blocking mode a full pipe makes write return -1, which ends the loop; a blocking
    // write would hang the test here.
    while (write(ends[1], filler.data(), filler.size()) > 0) {
    }
    // Blocking mode is restored so that the writer waits in its write and does not get an error.
    fcntl(ends[1], F_SETFL, 0);
    std::FILE* pipe_file = fdopen(ends[1], "w");
    ASSERT_NE(pipe_file, nullptr);
    log_configure(pipe_file, true);
    start_writer();
    log_message("blocks the writer");
    // Once the message has left the queue, the writer holds it and can only be stuck on the pipe.
    ASSERT_TRUE(wait_until(queue_empty, WAIT_MS));

    EXPECT_FALSE(log_writer_stop());  // bounded: returns although the writer is stuck
    EXPECT_FALSE(writer_stopped());

    // Reading makes room in the pipe, so the stuck write can finish and the writer can see the
    // stop request.
    std::thread drain([&] {
        char sink[4096];
        while (read(ends[0], sink, sizeof sink) > 0) {
        }
    });
    EXPECT_TRUE(wait_until(writer_stopped, WAIT_MS));
    // Order matters: the writer must have stopped before its stream is closed, and closing the
    // write end is what makes read return 0, so that the drain thread can be joined.
    std::fclose(pipe_file);
    drain.join();
    close(ends[0]);
}

}  // namespace
