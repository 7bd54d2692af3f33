/*
 * Runs programs in four ways: to the end with their output collected, detached from the caller, as
 * a child whose pipes the caller drives, or in place of the current process. Fd closes the pipe
 * ends on early returns. The parent gives up its copy of each end the child uses, since a reader
 * sees end of file only once no write end is left open. For a ChildProcess, wait_for records the
 * reaping that kill and terminate check before they signal.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace kesmira::platform {
namespace {

// Owns one descriptor, with -1 for none. Copying is deleted because two owners would close the
// same number twice, the second time perhaps hitting a descriptor opened since.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// O_CLOEXEC keeps the ends out of programs started by other threads; the copies that dup2 makes
// for the child's standard streams lack the flag and survive the exec. On failure both arguments
// stay as they were.
bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Copies the current environment without the changed variables, then appends those that have a
// value; a change without one removes the variable. With A=0 in environ and the changes A=1, then
// A without a value, the first loop drops A=0 and the second skips A=1 as overridden and adds
// nothing for the last, so A is gone.
std::vector<std::string> build_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : changes) replaced = replaced || change.first == name;
        if (!replaced) result.emplace_back(text);
    }
    // A later change of the same variable wins.
    for (size_t i = 0; i < changes.size(); ++i) {
        bool overridden = false;
        for (size_t k = i + 1; k < changes.size(); ++k) overridden = overridden || changes[k].first == changes[i].first;
        if (!overridden && changes[i].second) result.push_back(changes[i].first + "=" + *changes[i].second);
    }
    return result;
}

}  // namespace

// Blocks while the program runs, within the limits in options. A failure before or during the
// spawn returns an error text, and started is set only after it.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    ProcessResult result;
    if (argv.empty()) {
        result.error = "empty command";
        return result;
    }

    Fd out_read, out_write, err_read, err_write, in_read, in_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write) ||
        (options.stdin_data && !make_pipe(in_read, in_write))) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_data) {
        posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    std::vector<std::string> env_strings = build_environment(options.environment);
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. If ours of the write ends stayed open, the reads below
    // would never meet end of file; with our in_read closed, a child that drops its input makes
    // the write fail with EPIPE.
    out_write.reset();
    err_write.reset();
    in_read.reset();
    if (rc != 0) {
        result.error = std::string(argv[0]) + ": " + std::strerror(rc);
        return result;
    }
    result.started = true;

    // Input is written while output is read, so a program that answers before it has read all
    // of a large input cannot deadlock against us.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string* input = options.stdin_data ? &*options.stdin_data : nullptr;
    size_t written = 0;
    // A full pipe must not block the loop that also drains the output, so the input end becomes
    // non-blocking. Empty input has nothing to write, and closing at once gives the child its end
    // of file.
    if (input != nullptr) {
        ::fcntl(in_write.get(), F_SETFL, ::fcntl(in_write.get(), F_GETFL) | O_NONBLOCK);
        if (input->empty()) in_write.reset();
    }

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // poll skips entries with a negative descriptor, which is how finished streams are taken out
    // without moving the others. Indexes 0 and 1 match those of sinks.
    std::array<pollfd, 3> fds{{{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}, {in_write.get(), POLLOUT, 0}}};
    std::array<std::string*, 2> sinks{&result.stdout_text, &result.stderr_text};
    int open_streams = 2;
    char buffer[65536];
    // Follows the pipes, not the process: it ends once both outputs are at end of file, the limit
    // passes, a cancel is seen or poll fails.
    while (open_streams > 0) {
        if (options.cancel != nullptr && options.cancel->load()) {
            result.cancelled = true;
            break;
        }
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            result.timed_out = true;
            break;
        }
        // A cancel flag is looked at every 100 ms.
        const auto wait_ms = options.cancel != nullptr ? std::min<long long>(remaining.count(), 100) : remaining.count();
        fds[2].fd = in_write.get();
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait_ms));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event counts, since a child that closed its input shows up as POLLERR; the write
        // then fails and our end is closed.
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            ssize_t n = ::write(in_write.get(), input->data() + written, input->size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // Done, or the program closed its input: either way nothing more goes in.
            if (written >= input->size() || (n < 0 && errno != EINTR && errno != EAGAIN)) in_write.reset();
        }
        for (size_t i = 0; i < sinks.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                // Output past the limit is still read, or the child would block on a full pipe,
                // but it is dropped. With a limit of 10, 8 bytes held and 5 read, room is 2 and 2
                // bytes are kept; from then on room is 0.
                size_t room = options.max_output_bytes - std::min(options.max_output_bytes, sinks[i]->size());
                sinks[i]->append(buffer, std::min(room, static_cast<size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    in_write.reset();

    // The kill must come before the wait, which has no time limit of its own and also reaps the
    // child.
    if (result.timed_out || result.cancelled) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

bool spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    if (argv.empty()) return fail("empty command");
    const auto program = find_program(argv[0]);
    if (!program) return fail(argv[0] + ": not found");

    // Everything the children need is prepared here: between fork and exec only async-signal-safe
    // calls are allowed in a process with threads.
    const std::string program_path = program->string();
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings = build_environment(options.environment);
    std::vector<char*> envp;
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd output(options.output_file
                  ? ::open(options.output_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)
                  : ::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_in.get() < 0 || output.get() < 0) return fail(std::string("cannot open the output: ") + std::strerror(errno));
    // The grandchild reports a failed exec through this pipe; a successful exec closes it.
    Fd report_read, report_write;
    if (!make_pipe(report_read, report_write)) return fail(std::string("pipe: ") + std::strerror(errno));

    // Fork twice: the middle process exits at once and we reap it, so the program is adopted by
    // init (or the session's subreaper) and never becomes our zombie.
    const pid_t middle = ::fork();
    if (middle < 0) return fail(std::string("fork: ") + std::strerror(errno));
    if (middle == 0) {
        ::setsid();
        // The middle process leads the new session, so the grandchild does not and cannot gain a
        // controlling terminal merely by opening one.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        ::dup2(null_in.get(), STDIN_FILENO);
        ::dup2(output.get(), STDOUT_FILENO);
        ::dup2(output.get(), STDERR_FILENO);
        ::execve(program_path.c_str(), args.data(), envp.data());
        const int code = errno;
        [[maybe_unused]] auto written = ::write(report_write.get(), &code, sizeof code);
        ::_exit(127);
    }
    // Our own write end must be closed first, or the read below would wait forever after a
    // successful exec.
    report_write.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("fork of the program failed");
    int code = 0;
    ssize_t n = 0;
    do {
        n = ::read(report_read.get(), &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    // A full int is the errno of a failed exec, such as ENOENT; after a successful exec the read
    // meets end of file and returns 0.
    if (n == static_cast<ssize_t>(sizeof code)) return fail(argv[0] + ": " + std::strerror(code));
    return true;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv, Options options,
                                                  std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        return std::unique_ptr<ChildProcess>();
    };
    if (argv.empty()) return fail("empty command");
    Fd in_read, in_write, out_read, out_write, err_read, err_write;
    if ((options.pipe_stdin && !make_pipe(in_read, in_write)) || (options.pipe_stdout && !make_pipe(out_read, out_write)) ||
        (options.pipe_stderr && !make_pipe(err_read, err_write))) {
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipe_stdin) {
        posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.pipe_stdout) {
        posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (options.pipe_stderr) {
        posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(argv[0] + ": " + std::strerror(rc));
    // A reader that went away must give us EPIPE, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    // The Fd objects close their descriptors on return, the child's ends included, so the new
    // object gets duplicates of ours. dup does not carry over close-on-exec, so the loop below
    // sets it again.
    child->stdin_fd_ = options.pipe_stdin ? ::dup(in_write.get()) : -1;
    child->stdout_fd_ = options.pipe_stdout ? ::dup(out_read.get()) : -1;
    child->stderr_fd_ = options.pipe_stderr ? ::dup(err_read.get()) : -1;
    for (int fd : {child->stdin_fd_, child->stdout_fd_, child->stderr_fd_}) {
        if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return child;
}

// Closing stdin first gives the program its end of file. A child not yet reaped is killed and
// waited for, at most 5 seconds, so the destructor does not wait without end.
ChildProcess::~ChildProcess() {
    close_stdin();
    if (!reaped_) {
        kill();
        wait_for(std::chrono::seconds(5));
    }
    for (int fd : {stdout_fd_, stderr_fd_}) {
        if (fd >= 0) ::close(fd);
    }
}

// A write may take only part of the data, so the loop drops what was accepted and goes on with the
// rest. After an error, part of the data may already have been sent.
bool ChildProcess::write_stdin(std::string_view data, std::string* error) {
    if (stdin_fd_ < 0) {
        if (error != nullptr) *error = "the input is closed";
        return false;
    }
    while (!data.empty()) {
        const ssize_t n = ::write(stdin_fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error != nullptr) *error = std::strerror(errno);
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void ChildProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

long ChildProcess::read_stdout(char* buffer, size_t size) {
    if (stdout_fd_ < 0) return -1;
    for (;;) {
        const ssize_t n = ::read(stdout_fd_, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

// Bytes after a newline stay in stderr_pending_ for the next call. If the pipe delivers ab, a
// newline and cd, then ends, the calls return ab, then cd, then nullopt.
std::optional<std::string> ChildProcess::read_stderr_line() {
    if (stderr_fd_ < 0) return std::nullopt;
    for (;;) {
        const auto newline = stderr_pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = stderr_pending_.substr(0, newline);
            stderr_pending_.erase(0, newline + 1);
            return line;
        }
        char buffer[4096];
        const ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (stderr_pending_.empty()) return std::nullopt;
            std::string rest;
            rest.swap(stderr_pending_);
            return rest;
        }
        stderr_pending_.append(buffer, static_cast<size_t>(n));
    }
}

// The reaped_ check matters because the system may give the pid of a reaped child to another
// process.
void ChildProcess::terminate() {
    if (!reaped_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
    if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

// Polls every 10 ms, as waitpid has no time limit. The check comes before the deadline test, so a
// timeout of 0 still finds a child that has ended. Death by signal 9 is reported as 128 + 9 = 137.
std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (reaped_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_code_;
        }
        if (done < 0 && errno != EINTR) {
            reaped_ = true;
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A name with a slash is tested as it stands, others in the PATH directories in order. For
// PATH=/a::/b the empty middle part is skipped, so /a and then /b are tried.
std::optional<std::filesystem::path> find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0) return std::filesystem::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const auto dir = dirs.substr(0, colon);
        if (!dir.empty()) {
            const auto candidate = std::filesystem::path(dir) / name;
            // Directories that can be searched pass the X_OK test too, so they are excluded here.
            if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

// Returns only if execv failed, with the reason as text. There is no PATH search, and on success
// the new program keeps the pid.
std::string replace_process(const std::filesystem::path& program, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    return std::strerror(errno);
}

}  // namespace kesmira::platform
