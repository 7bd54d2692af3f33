/*
 * Gives tests their surroundings: temporary folders, environment changes, an in-memory secret
 * store, a private sound server, captured logs and child processes. Folders, variables and the
 * sound server are undone by destructors, so the order of declaration decides the order of
 * undoing. run_kesmira waits for the program's result, while start_helper re-executes the test
 * program, whose main then calls run_helper to look up the registered function. The environment,
 * the log buffer and the helper table are shared by the whole process.
 */
#include "support/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/logging.h"

namespace fs = std::filesystem;

namespace kesmira::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kesmira-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolves symbolic links, so paths compare equal to those a program reports after resolving
    // them itself.
    path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied before the change, since setenv may invalidate the pointer getenv returned. If the
    // variable was not set, previous_ stays empty and the destructor unsets it again. Overlapping
    // changes to one variable must end in reverse order.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts, and a deadline of zero checks once.
    return condition();
}

fs::path write_fake_program(const fs::path& dir, const std::string& name, const std::string& body) {
    const auto path = dir / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    // Replaces the mode with 0750; without the execute bits the script could not be started by its
    // path.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return path;
}

std::optional<std::string> FakeSecretStore::lookup(const std::string& account) {
    std::lock_guard lock(mutex_);
    check();
    auto found = secrets_.find(account);
    if (found == secrets_.end()) return std::nullopt;
    return found->second;
}

// The second argument is ignored: secrets are kept by account alone, and a repeated account
// overwrites the earlier secret.
void FakeSecretStore::store(const std::string& account, const std::string&, const std::string& secret) {
    std::lock_guard lock(mutex_);
    check();
    secrets_[account] = secret;
}

void FakeSecretStore::erase(const std::string& account) {
    std::lock_guard lock(mutex_);
    check();
    secrets_.erase(account);
}

void FakeSecretStore::set_unavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
}

// Does not go through check, so a test can look inside while the store is unavailable and without
// raising the call count.
std::map<std::string, std::string> FakeSecretStore::contents() const {
    std::lock_guard lock(mutex_);
    return secrets_;
}

int FakeSecretStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Callers must hold mutex_. The call is counted before the throw, so attempts on an unavailable
// store show up in calls() too.
void FakeSecretStore::check() const {
    ++calls_;
    if (unavailable_) throw platform::SecretStoreError("the test store is switched off");
}

std::string kesmira_binary() { return KESMIRA_BINARY_PATH; }
std::string make_whisper_model_binary() { return KESMIRA_MAKE_WHISPER_MODEL_PATH; }
fs::path source_dir() { return KESMIRA_SOURCE_DIR; }
fs::path jfk_wav() { return source_dir() / "deps/node_modules/nodejs-whisper/cpp/whisper.cpp/bindings/go/samples/jfk.wav"; }

void write_diarization_models(const fs::path& dir, const std::string& variant) {
    // Debian's python3-onnx belongs to the system interpreter, whatever else is first on PATH.
    const auto result = platform::run_process(
        {"/usr/bin/python3", (source_dir() / "tools/make_diarization_models.py").string(), dir.string(), variant},
        {.timeout = std::chrono::seconds(60)});
    // The script's stderr goes into the message, since the exception is all a failing test shows
    // of it.
    if (!result.succeeded()) {
        throw std::runtime_error("make_diarization_models.py failed: " + result.error + result.stderr_text);
    }
}

std::string doctor_check(const std::string& doctor_json, const std::string& name) {
    // Parsing without exceptions turns bad JSON into a discarded value. Both failure results carry
    // the whole input, so a failed comparison shows what the program printed. A check with status
    // "ok" and detail "ready" gives "ok: ready".
    const auto doctor = nlohmann::json::parse(doctor_json, nullptr, false);
    if (doctor.is_discarded() || !doctor.is_object() || !doctor.contains("checks"))
        return "(not a report) " + doctor_json;
    for (const auto& check : doctor["checks"]) {
        if (check.value("name", "") == name) return check.value("status", "") + ": " + check.value("detail", "");
    }
    return "(no " + name + " check) " + doctor_json;
}

platform::ProcessResult run_kesmira(const fs::path& home, std::vector<std::string> args, EnvChanges extra_env,
                                    std::optional<std::string> input, std::chrono::seconds timeout) {
    // The program's own path goes first, as argv[0]; callers pass just the arguments after it.
    args.insert(args.begin(), kesmira_binary());
    platform::ProcessOptions options;
    options.timeout = timeout;
    options.stdin_data = std::move(input);
    // Points the per-user folders below `home`, so a run keeps away from the real user's settings.
    // The caller's changes are appended after these entries.
    options.environment = {{"APPDATA", (home / "roaming").string()},
                           {"LOCALAPPDATA", (home / "local").string()},
                           {"HOME", home.string()},
                           {"APP_DEBUG", std::nullopt},
                           {"FORCE_ANDROID_MODE", std::nullopt},
                           {"QT_QPA_PLATFORM", "offscreen"},
                           {"HF_ENDPOINT", "http://127.0.0.1:9"}};  // nothing listens there
    for (auto& change : extra_env) options.environment.push_back(std::move(change));
    return platform::run_process(args, options);
}

LogCapture::LogCapture() {
    // The buffer outlives a single test, so lines left by an earlier one are dropped before
    // logging moves to the new folder.
    LOG_BUFFER().clear();
    setup_logger({.logs_dir = dir_.path(), .console = ConsoleLog::Off, .write_banner = false});
}

bool LogCapture::has(const std::string& text) const { return !lines_with(text).empty(); }

std::vector<std::string> LogCapture::lines_with(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& line : LOG_BUFFER().lines())
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

std::string LogCapture::everything() const {
    // Flushed first so that lines still held by the logger reach the files read below. A line can
    // be in both a file and the buffer, so the result suits searching, not counting.
    logger()->flush();
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir_.path())) text += read_file(entry.path());
    for (const auto& line : LOG_BUFFER().lines()) text += line + "\n";
    return text;
}

void LogCapture::clear() const { LOG_BUFFER().clear(); }

// Only prepares the folder and the script; no server runs until start().
PrivatePulse::PrivatePulse(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "home");
    write_file(dir_ / "default.pa", "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                                         (dir_ / "native").string() +
                                         "\nload-module module-null-sink sink_name=private_speakers rate=48000 channels=2"
                                         "\nload-module module-always-sink\nset-default-sink private_speakers"
                                         "\nset-default-source private_speakers.monitor\n");
}

PrivatePulse::~PrivatePulse() { kill(); }

bool PrivatePulse::start() {
    // Ends a server from an earlier start, so calling this again restarts it.
    kill();
    daemon_ = platform::ChildProcess::start(
        // Off the session bus: a second server there would find its D-Bus name taken and quit.
        {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "PULSE_SERVER", "PULSE_RUNTIME_PATH=" + dir_.string(),
         "HOME=" + (dir_ / "home").string(), "pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
         "--disallow-exit", "-n", "-F", (dir_ / "default.pa").string()},
        {});
    if (!daemon_) return false;
    // A started process may not accept clients yet, so success means that pactl got an answer. On
    // a timeout daemon_ stays set, and kill() or the destructor ends the process.
    return wait_until([&] {
        return platform::run_process({"pactl", "--server", server(), "info"}, {.timeout = std::chrono::seconds(2)})
            .succeeded();
    });
}

void PrivatePulse::kill() {
    if (!daemon_) return;
    daemon_->kill();
    daemon_->wait_for(std::chrono::seconds(5));
    daemon_.reset();
}

void PrivatePulse::freeze() {
    // The leading :: is needed because the member kill() hides the system call. A stopped server
    // keeps its socket but answers nobody until thaw().
    if (daemon_) ::kill(daemon_->pid(), SIGSTOP);
}

void PrivatePulse::thaw() {
    if (daemon_) ::kill(daemon_->pid(), SIGCONT);
}

int PrivatePulse::recording_streams() const {
    const auto listed = platform::run_process({"pactl", "--server", server(), "list", "short", "source-outputs"},
                                              {.timeout = std::chrono::seconds(2)});
    // Zero therefore means either no recording stream or no answer from the server. Otherwise
    // pactl's short list has one line per stream, so line breaks are counted.
    if (!listed.succeeded()) return 0;
    int lines = 0;
    for (char c : listed.stdout_text) lines += c == '\n';
    return lines;
}

bool keyring_expected() {
    const char* flag = std::getenv("KESMIRA_TEST_KEYRING");
    return flag != nullptr && std::string(flag) == "1";
}

namespace {

// A static inside a function is built on first use, so registrations made during static
// initialization work whatever order the source files are initialized in.
std::map<std::string, Helper>& helpers() {
    static std::map<std::string, Helper> registered;
    return registered;
}

}  // namespace

// Registering a name twice keeps the later helper.
HelperRegistration::HelperRegistration(const char* name, Helper helper) { helpers()[name] = helper; }

int run_helper(const std::string& name) {
    const auto found = helpers().find(name);
    if (found == helpers().end()) {
        std::fprintf(stderr, "no test helper named %s\n", name.c_str());
        // The same code start_helper's child exits with when exec fails.
        return 127;
    }
    const char* argument = std::getenv("KESMIRA_TEST_HELPER_ARG");
    return found->second(argument != nullptr ? argument : "");
}

pid_t start_helper(const std::string& name, const std::string& argument) {
    // Read before the fork, leaving the child little to do before exec. The variables are set in
    // the child alone, so the parent's later children are not turned into helpers.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("KESMIRA_TEST_HELPER", name.c_str(), 1);
        ::setenv("KESMIRA_TEST_HELPER_ARG", argument.c_str(), 1);
        ::execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The caller owns the child and has to wait for it; a failed fork comes back as -1.
    return child;
}

}  // namespace kesmira::test
