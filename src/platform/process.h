#pragma once
// Running a program to completion with an argument vector (never through a shell).
// Thread-safe; blocks the calling thread until the program ends or the time limit passes.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kesmira::platform {

struct ProcessResult {
    bool started = false;         // false when the program could not be run at all
    bool timed_out = false;       // the time limit passed and the program was killed
    bool cancelled = false;       // the cancel flag was raised and the program was killed
    std::optional<int> exit_code; // set when the program exited normally
    std::optional<int> signal;    // set when a signal ended it
    std::string stdout_text;
    std::string stderr_text;
    std::string error;            // why it could not be started

    bool succeeded() const { return started && !timed_out && !cancelled && exit_code == 0; }
};

struct ProcessOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Output beyond this many bytes per stream is read and dropped.
    size_t max_output_bytes = 16u * 1024u * 1024u;
    // Changes to the inherited environment: a value sets the variable, nothing removes it; of two
    // changes of one variable the later wins.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // Written to the program's standard input, which is then closed (default: /dev/null).
    std::optional<std::string> stdin_data;
    // The program's working directory (default: the caller's).
    std::optional<std::filesystem::path> working_dir;
    // Raising this flag kills the program (looked at every 100 ms).
    const std::atomic<bool>* cancel = nullptr;
};

// argv[0] is looked up on PATH when it holds no slash.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

struct DetachedOptions {
    // Changes to the inherited environment, as in ProcessOptions.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // Standard output and error are appended here (default: /dev/null).
    std::optional<std::filesystem::path> output_file;
};

// Starts a program in its own session with its input on /dev/null and returns at once (for
// servers that outlive the call). The program is not our child: nothing is left for us to reap,
// and it lives on when we exit. False when it could not be started; `error` then says why.
bool spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options = {},
                    std::string* error = nullptr);

// A program running beside us with pipes to its standard input and/or output (an encoder fed
// block by block, a capture program read as it writes). Its standard error is discarded unless
// asked for. Not thread-safe: one owner thread writes, reads and waits; `kill` may come from any
// thread. Destroying a running child kills and reaps it.
class ChildProcess {
public:
    struct Options {
        bool pipe_stdin = false;
        bool pipe_stdout = false;
        bool pipe_stderr = false;
    };
    // Nothing when it could not be started; `error` then says why.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, Options options,
                                               std::string* error = nullptr);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes everything; false (errno-style text in `error`) when the pipe broke.
    bool write_stdin(std::string_view data, std::string* error = nullptr);
    void close_stdin();
    // Reads up to `size` bytes of its output; 0 at its end, -1 on an error.
    long read_stdout(char* buffer, size_t size);
    // A line of its error output (without the line break); nothing at its end.
    std::optional<std::string> read_stderr_line();
    // Asks it to end (SIGTERM) / ends it (SIGKILL).
    void terminate();
    void kill();
    // Waits at most `timeout` for it to end; its exit code (128 + signal for a signal) or nothing.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    int pid() const { return pid_; }

private:
    ChildProcess() = default;
    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::string stderr_pending_;
    bool reaped_ = false;
    int exit_code_ = 0;
};

// The executable `name` on PATH, if there is one.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Replaces this process with `program` (a path, not looked up on PATH), given `argv`. Returns only
// when that fails, with the reason.
std::string replace_process(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace kesmira::platform
