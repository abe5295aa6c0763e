// The reload and graceful stop signals on the real program, started with a
// configuration file as a service starts it.
#include <algorithm>
#include <csignal>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/iconv_text.h"
#include "tests/support/loopback.h"
#include "tests/support/origin_server.h"
#include "tests/support/valtro_process.h"

namespace fs = std::filesystem;

namespace {

// Runs the real program between loopback clients and a scripted origin and sends it SIGHUP or
// SIGQUIT while it works. The origin answers in CP 1251, and the code page of the body a client
// receives shows which configuration served it. Reload tests rewrite the configuration file or
// move the log, send SIGHUP and wait for the log entry before checking anything else. Graceful
// stop tests hold responses at the origin behind a gate, so that connections are surely live when
// the signal arrives. The parameterized suites repeat this for each relay mode.
constexpr int WAIT_MS = 15000;
// Bounds the background load, so its thread ends even if nobody stops it.
constexpr int LOAD_REQUEST_LIMIT = 2000;
// Stays below the MaxThreads = 1000 that relay_config writes, so the thread limit does not get in
// the way of the live connections.
constexpr int LIVE_RESPONSES = 200;
// Cyrillic text has different bytes in CP 1251 and CP 866 (the first letter is C4 in one and 84 in
// the other), so the two pages cannot be confused.
const std::string BODY_UTF8 = "Данные: ёжик в тумане";

std::string body_in(const char* code_set) { return iconv_convert(BODY_UTF8, "UTF-8", code_set); }

std::string binary_response() {
    // This type is converted only because relay_config sets AllTranslate. There is no length
    // header, so the body ends when the connection closes.
    return "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body_in("CP1251");
}

// The body of one request, or a text saying what went wrong.
std::string fetch_body(std::uint16_t port) {
    owned_socket client(connect_loopback(port));
    if (!client.valid()) return "<no connection>";
    // A failed send is not checked here; it shows up below as an answer without a header end.
    send_text(client.get(), "GET /file HTTP/1.0\r\n\r\n");
    const std::string all = receive_until_close(client.get(), WAIT_MS);
    const std::size_t end = all.find("\r\n\r\n");
    // The bracketed texts equal neither expected page, so request_load records them as failures.
    return end == std::string::npos ? "<no header end>" : all.substr(end + 4);
}

std::string relay_config(std::uint16_t port, std::uint16_t upstream, const char* one_thread, const char* to_charset,
                         const char* log, const char* extra = "") {
    // one_thread is pasted in unchecked, which lets a value such as "no\nWorkers = 2" add a second
    // line. extra comes last and has to bring its own newline.
    return "Port = " + std::to_string(port) + "\nProxy = 127.0.0.1\nProxyPort = " + std::to_string(upstream) +
           "\nFromCharset = 1251\nToCharset = " + to_charset + "\nAllTranslate = yes\nLog = " + log +
           "\nUnattended = yes\nMaxThreads = 1000\nOneThread = " + one_thread + "\n" + extra;
}

bool log_has(const valtro_process& relay, const std::string& log, const std::string& text) {
    // Polls because the program writes its log in its own time. The text may stand anywhere in the
    // file, so an older entry with the same words matches at once; callers need a fresh file or
    // words not logged before.
    return wait_until([&] { return relay.file_text(log).find(text) != std::string::npos; }, WAIT_MS);
}

// Whether the process holds a descriptor on the file.
bool holds_open(pid_t pid, const std::string& path) {
    std::error_code ignored;
    // The weak form also accepts a path whose file no longer exists.
    const fs::path wanted = fs::weakly_canonical(path, ignored);
    // With the error code overload, a directory that cannot be opened gives an empty loop and the
    // answer false instead of an exception.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        // The link follows a rename, so a log moved while open appears under its new name. A
        // descriptor closed between listing and reading yields an empty path, which does not
        // match.
        if (fs::read_symlink(entry.path(), ignored) == wanted) return true;
    }
    return false;
}

// Requests in a loop until stopped (bounded in count); counts answers that
// are neither the page before nor the page after the change.
class request_load {
public:
    // The thread starts using the other members at once, so worker_ has to remain the last one
    // declared.
    explicit request_load(std::uint16_t port) : worker_([this, port] { run(port); }) {}
    // Joins when a failed assertion leaves the test early; destroying a joinable std::thread would
    // terminate the test program.
    ~request_load() { stop(); }
    void stop() {
        stopping_ = true;
        // The check makes a second call harmless, such as the destructor's after an explicit
        // stop().
        if (worker_.joinable()) worker_.join();
    }
    int done() const { return done_; }
    // The vector has no lock, so read it only after stop() has joined the worker.
    const std::vector<std::string>& failures() const { return failures_; }

private:
    void run(std::uint16_t port) {
        const std::string before = body_in("CP1251");
        const std::string after = body_in("CP866");
        for (int i = 0; i < LOAD_REQUEST_LIMIT && !stopping_; ++i) {
            const std::string body = fetch_body(port);
            // Both pages are accepted throughout, because a request under way during the reload
            // may be served by either configuration.
            if (body != before && body != after) failures_.push_back(body);
            ++done_;
        }
    }
    std::atomic<bool> stopping_{false};
    std::atomic<int> done_{0};
    std::vector<std::string> failures_;
    std::thread worker_;
};

// The parameter is the text written after "OneThread = ", which for the event-loop mode carries a
// Workers line too.
class reload_signal : public ::testing::TestWithParam<const char*> {};

TEST_P(reload_signal, new_connections_get_the_new_page_and_the_log_moves_without_a_dropped_connection) {
    origin_server origin(origin_server::replying(binary_response()));
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    write_file(dir + "/valtro.conf", relay_config(port, origin.port(), GetParam(), "1251", "first.log"));
    valtro_process relay({"valtro.conf"}, dir);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    ASSERT_TRUE(log_has(relay, "first.log", "Main thread : Server and log threads started .\n"));
    // Fixes the starting point: the page before the change really is CP 1251.
    ASSERT_EQ(fetch_body(port), body_in("CP1251"));

    request_load load(port);
    // The load must have completed a request before the reload, or it might not overlap the change
    // at all.
    ASSERT_TRUE(wait_until([&] { return load.done() > 0; }, WAIT_MS));
    // The port cannot move while the program runs: it is named and kept.
    write_file(dir + "/valtro.conf",
               relay_config(free_loopback_port(), origin.port(), GetParam(), "866", "second.log"));
    relay.send_signal(SIGHUP);
    // The entry is awaited in the second file, so finding it also proves that the log has moved.
    ASSERT_TRUE(log_has(relay, "second.log", "Reload : config file valtro.conf read .\n")) << relay.file_text("first.log");
    const int done_at_reload = load.done();
    // One more finished request shows that the relay kept serving after the reload.
    ASSERT_TRUE(wait_until([&] { return load.done() > done_at_reload; }, WAIT_MS));
    // Has to come before failures() is read, since it joins the thread that fills the list.
    load.stop();

    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(load.failures().empty()) << load.failures().size() << " of " << load.done() << ", first: "
                                         << load.failures().front();
    EXPECT_EQ(fetch_body(port), body_in("CP866"));
    // The changes are reported in the old log, before writing moves to the new one.
    const std::string first = relay.file_text("first.log");
    EXPECT_NE(first.find("Reload : ToCharset changed from 1251 to 866 .\n"), std::string::npos) << first;
    EXPECT_NE(first.find("Reload : Log changed from 'first.log' to 'second.log' .\n"), std::string::npos) << first;
    EXPECT_NE(first.find("Reload : Port cannot change while running, it keeps its value .\n"), std::string::npos)
        << first;
    EXPECT_EQ(first.find("Reload : OneThread"), std::string::npos) << "the relay mode did not change";
    // A descriptor left open would keep the old file's disk space in use after an administrator
    // deletes it.
    EXPECT_FALSE(holds_open(relay.pid(), dir + "/first.log"));
    EXPECT_TRUE(holds_open(relay.pid(), dir + "/second.log"));

    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
}

TEST_P(reload_signal, a_deleted_or_renamed_log_file_is_made_again) {
    origin_server origin(origin_server::replying(binary_response()));
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    write_file(dir + "/valtro.conf", relay_config(port, origin.port(), GetParam(), "1251", "valtro.log"));
    valtro_process relay({"valtro.conf"}, dir);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    ASSERT_TRUE(log_has(relay, "valtro.log", "Main thread : Server and log threads started .\n"));

    // A rename does not disturb the open descriptor: the relay goes on writing to the renamed file
    // until SIGHUP makes it open the configured name again.
    fs::rename(dir + "/valtro.log", dir + "/valtro.log.1");
    relay.send_signal(SIGHUP);
    // The file under this name is new, so the entry can only come from this reload. The same holds
    // after the removal below.
    ASSERT_TRUE(log_has(relay, "valtro.log", "Reload : config file valtro.conf read .\n"));
    EXPECT_FALSE(holds_open(relay.pid(), dir + "/valtro.log.1"));

    fs::remove(dir + "/valtro.log");
    relay.send_signal(SIGHUP);
    ASSERT_TRUE(log_has(relay, "valtro.log", "Reload : config file valtro.conf read .\n"));
    EXPECT_EQ(fetch_body(port), body_in("CP1251"));
    // An entry from ordinary traffic shows that the newly made file is in use beyond the reload
    // message itself.
    ASSERT_TRUE(log_has(relay, "valtro.log", "Server thread : New request from address 127.0.0.1 .\n"));

    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
}

TEST_P(reload_signal, a_file_with_an_error_changes_nothing) {
    origin_server origin(origin_server::replying(binary_response()));
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    write_file(dir + "/valtro.conf", relay_config(port, origin.port(), GetParam(), "1251", "valtro.log"));
    valtro_process relay({"valtro.conf"}, dir);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    ASSERT_TRUE(log_has(relay, "valtro.log", "Main thread : Server and log threads started .\n"));

    // Holds a valid change, ToCharset 866, ahead of the unknown keyword, so a reload that applied
    // lines as it read them would be noticed.
    const std::string changed =
        relay_config(port, origin.port(), GetParam(), "866", "valtro.log", "NoSuchKeyword = 1\n");
    write_file(dir + "/valtro.conf", changed);
    relay.send_signal(SIGHUP);
    // The faulty line is the last one.
    const std::string line = std::to_string(std::count(changed.begin(), changed.end(), '\n'));
    ASSERT_TRUE(log_has(relay, "valtro.log",
                        "Reload : error in config file valtro.conf (line " + line + "), nothing changed .\n"))
        << relay.file_text("valtro.log");
    // Still the old page, although the line that changes it was itself correct.
    EXPECT_EQ(fetch_body(port), body_in("CP1251"));

    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
}

TEST(reload_signal_arguments, started_from_arguments_the_log_is_opened_anew_and_nothing_else_changes) {
    origin_server origin(origin_server::replying(binary_response()));
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    // Unattended, translating all bytes from CP 1251 to CP 1251.
    valtro_process relay({std::to_string(port), "127.0.0.1", std::to_string(origin.port()), "1251", "1251", "1", "1", "4",
                          "2", "0", "valtro.log", "0", "1"},
                         dir);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    ASSERT_TRUE(log_has(relay, "valtro.log", "Main thread : Server and log threads started .\n"));

    fs::rename(dir + "/valtro.log", dir + "/valtro.log.1");
    relay.send_signal(SIGHUP);
    // With no file to read again, SIGHUP still reopens the log, so renaming it works for this kind
    // of start too.
    ASSERT_TRUE(log_has(relay, "valtro.log", "Reload : started without a configuration file, the log is opened anew .\n"))
        << relay.file_text("valtro.log.1");
    EXPECT_FALSE(holds_open(relay.pid(), dir + "/valtro.log.1"));
    EXPECT_EQ(fetch_body(port), body_in("CP1251"));

    relay.send_signal(SIGTERM);
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
}

// Holds every response until the test opens the gate.
class response_gate {
public:
    connection_script script(std::string reply) {
        // The script keeps a pointer to the gate, so the gate must outlive the origin; the tests
        // declare it first for that reason.
        return [this, reply = std::move(reply)](origin_connection& c) {
            // A connection that ends without a request is not counted, which keeps waiting() equal
            // to the number of held responses.
            if (c.read_request().empty()) return;
            ++waiting_;
            {
                std::unique_lock<std::mutex> hold(lock_);
                // The predicate handles spurious wake-ups and a gate that is already open. The
                // limit of 30 s releases the script even if a test fails before opening the gate.
                opened_.wait_for(hold, std::chrono::milliseconds(WAIT_MS * 2), [this] { return open_; });
            }
            c.send_chunks(reply);
            c.close();
        };
    }
    int waiting() const { return waiting_; }
    void open() {
        {
            // Setting the flag under the lock prevents a script from testing it, missing the
            // notification and then sleeping until the time limit.
            std::lock_guard<std::mutex> hold(lock_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::atomic<int> waiting_{0};
    std::mutex lock_;
    std::condition_variable opened_;
    bool open_ = false;
};

class quit_signal : public ::testing::TestWithParam<const char*> {};

TEST_P(quit_signal, live_responses_all_complete_then_the_program_ends_with_status_3) {
    response_gate gate;
    origin_server origin(gate.script(binary_response()));
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    write_file(dir + "/valtro.conf", relay_config(port, origin.port(), GetParam(), "866", "valtro.log"));
    valtro_process relay({"valtro.conf"}, dir);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();

    std::vector<owned_socket> clients;
    for (int i = 0; i < LIVE_RESPONSES; ++i) {
        clients.emplace_back(connect_loopback(port));
        ASSERT_TRUE(clients.back().valid());
        ASSERT_TRUE(send_text(clients.back().get(), "GET /slow HTTP/1.0\r\n\r\n"));
    }
    // All 200 requests must have reached the origin before the signal, so that each is a live
    // response and not a connection still waiting to be accepted.
    ASSERT_TRUE(wait_until([&] { return gate.waiting() == LIVE_RESPONSES; }, WAIT_MS)) << gate.waiting();

    relay.send_signal(SIGQUIT);
    ASSERT_TRUE(log_has(relay, "valtro.log", "Graceful stop : listener closed"));
    // Tried only after the log reports the listener closed; earlier, a connection could still
    // succeed.
    EXPECT_FALSE(owned_socket(connect_loopback(port)).valid()) << "a new client was let in";
    // The gate is still shut, so the program has to be waiting for its 200 connections here.
    EXPECT_TRUE(relay.running());
    gate.open();

    int complete = 0;
    for (owned_socket& client : clients) {
        const std::string all = receive_until_close(client.get(), WAIT_MS);
        // Only a full, exactly converted body counts, so a response cut short by the shutdown
        // lowers the total.
        if (all.size() > 4 && all.find("\r\n\r\n") != std::string::npos &&
            all.substr(all.find("\r\n\r\n") + 4) == body_in("CP866")) {
            ++complete;
        }
    }
    EXPECT_EQ(complete, LIVE_RESPONSES);
    // SIGQUIT is 3, the status in the test's name.
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGQUIT);
    EXPECT_NE(relay.file_text("valtro.log").find("Main thread : Exit (signal 3) .\n"), std::string::npos);
}

TEST_P(quit_signal, a_connection_that_outlasts_the_shutdown_timeout_is_left) {
    response_gate gate;
    origin_server origin(gate.script(binary_response()));
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    write_file(dir + "/valtro.conf",
               relay_config(port, origin.port(), GetParam(), "866", "valtro.log", "ShutdownTimeout = 1\n"));
    valtro_process relay({"valtro.conf"}, dir);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    owned_socket client(connect_loopback(port));
    ASSERT_TRUE(send_text(client.get(), "GET /slow HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(wait_until([&] { return gate.waiting() == 1; }, WAIT_MS));

    relay.send_signal(SIGQUIT);
    // The gate stays shut, so the exit can only come from the 1 s limit. The status is the same as
    // for a complete stop; the log entries below tell the two apart.
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGQUIT);
    const std::string log = relay.file_text("valtro.log");
    EXPECT_NE(log.find("Graceful stop : listener closed, waiting up to 1 s for "), std::string::npos) << log;
    EXPECT_NE(log.find("connection threads still running at the time-out .\n"), std::string::npos) << log;
    // Releases the origin's script, which would otherwise hold its response until the gate's own
    // limit.
    gate.open();
}

TEST_P(quit_signal, a_shutdown_signal_during_the_wait_ends_at_once) {
    response_gate gate;
    origin_server origin(gate.script(binary_response()));
    const std::uint16_t port = free_loopback_port();
    const std::string dir = make_work_dir();
    write_file(dir + "/valtro.conf", relay_config(port, origin.port(), GetParam(), "866", "valtro.log"));
    valtro_process relay({"valtro.conf"}, dir);
    ASSERT_TRUE(wait_for_listener(port, WAIT_MS)) << relay.error_text();
    owned_socket client(connect_loopback(port));
    ASSERT_TRUE(send_text(client.get(), "GET /slow HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(wait_until([&] { return gate.waiting() == 1; }, WAIT_MS));

    relay.send_signal(SIGQUIT);
    // Ensures that the graceful stop has begun before the second signal; sent back to back, the
    // two might be handled in either order.
    ASSERT_TRUE(log_has(relay, "valtro.log", "Graceful stop : listener closed"));
    relay.send_signal(SIGTERM);
    // The number of the second signal, not 3, shows that SIGTERM cut the wait short while the
    // response was still held.
    EXPECT_EQ(relay.wait_exit(WAIT_MS), SIGTERM);
    gate.open();
}

// The OneThread value, and for the event-loop mode the Workers line after it.
constexpr const char* EVENT_LOOP = "no\nWorkers = 2";
// GoogleTest allows only letters, digits and underscores in these names, so the raw parameter with
// its spaces and newline cannot serve as one.
const auto mode_name = [](const ::testing::TestParamInfo<const char*>& info) {
    const std::string_view mode(info.param);
    return std::string(mode == "yes" ? "one_thread" : (mode == "no" ? "two_threads" : "event_loop"));
};
INSTANTIATE_TEST_SUITE_P(relay_modes, reload_signal, ::testing::Values("no", "yes", EVENT_LOOP), mode_name);
INSTANTIATE_TEST_SUITE_P(relay_modes, quit_signal, ::testing::Values("no", "yes", EVENT_LOOP), mode_name);

}  // namespace
