// Starts the built valtro binary as a user would, in a working directory of
// its own, and watches its output and exit.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// A fresh temporary directory; with code pages it holds the four .cdp files
// the build made.
std::string make_work_dir(bool with_codepages = true);
void write_file(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);

// null_input: output into files; terminal: standard input and output on a
// pseudo-terminal, standard error in a file; shared_terminal: standard error
// on the same pseudo-terminal; pipe: standard output and standard error both
// into one pipe whose read end the test holds.
enum class console_kind { null_input, terminal, shared_terminal, pipe };

// The program the build made.
std::string built_program();

class valtro_process {
public:
    // Standard output and standard error go to files in the working
    // directory, or the console is a pseudo-terminal (console_kind::terminal)
    // whose master end this object holds.
    // An empty program is built_program().
    valtro_process(std::vector<std::string> arguments, std::string work_dir = make_work_dir(),
                   console_kind console = console_kind::null_input, std::string program = {});
    ~valtro_process();
    valtro_process(const valtro_process&) = delete;
    valtro_process& operator=(const valtro_process&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& work_dir() const { return work_dir_; }
    std::string error_text() const;   // standard error so far
    std::string output_text() const;  // standard output so far (null_input console)
    std::string file_text(const std::string& name) const;

    // Terminal or pipe console only: what the program wrote to it so far;
    // keys to type (terminal only).
    std::string screen_text();
    bool type(std::string_view keys);
    // Closes this end of the console: the program's next write to it finds
    // no reader.
    void close_console();

    // A shutdown signal waits (bounded) until start-up has taken over the
    // shutdown signals, so that the test sees the program's own answer.
    void send_signal(int number);
    // The exit status (0..255), 128 + n when a signal n ended it, or -1 when
    // it is still running at the deadline.
    int wait_exit(int timeout_ms);
    bool running();

private:
    std::string work_dir_;
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::string screen_;
    int status_ = -1;
};

// Polls the condition every few milliseconds until it holds or time runs out.
bool wait_until(const std::function<bool()>& condition, int timeout_ms);
