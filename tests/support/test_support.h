#pragma once
// Helpers shared by the tests: temporary folders, environment changes undone at scope exit,
// waiting on a condition with a deadline, an in-memory secret store.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/secret_store.h"

namespace kesmira::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or with nothing, unsets) a variable and restores the old value when destroyed.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Polls `condition` until it holds or the deadline passes; returns whether it held.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Files a script named `name` in `dir` that prints `stdout_text` and exits with `exit_code`.
std::filesystem::path write_fake_program(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& body);

class FakeSecretStore : public platform::SecretStore {
public:
    std::optional<std::string> lookup(const std::string& account) override;
    void store(const std::string& account, const std::string& label, const std::string& secret) override;
    void erase(const std::string& account) override;

    void set_unavailable(bool unavailable);
    std::map<std::string, std::string> contents() const;
    int calls() const;

private:
    void check() const;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
    bool unavailable_ = false;
    mutable int calls_ = 0;
};

// The kesmira program and the model generator of this build.
std::string kesmira_binary();
std::string make_whisper_model_binary();
// The checkout the build was made from.
std::filesystem::path source_dir();
// Real speech: John F. Kennedy's 11 s from the whisper.cpp tree, 16 kHz mono WAV.
std::filesystem::path jfk_wav();
// Writes tiny diarization models into `dir` as the model manager would place them. `variant`:
// "good", or a broken one that takes the library down (tools/make_diarization_models.py).
void write_diarization_models(const std::filesystem::path& dir, const std::string& variant = "good");

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs the kesmira program as a user would, with its folders (APPDATA, LOCALAPPDATA, HOME) in
// `home`, no network for model downloads, the offscreen Qt platform and no debug logging;
// `extra_env` comes on top. It is stopped after `timeout`.
platform::ProcessResult run_kesmira(const std::filesystem::path& home, std::vector<std::string> args,
                                    EnvChanges extra_env = {}, std::optional<std::string> input = std::nullopt,
                                    std::chrono::seconds timeout = std::chrono::seconds(120));

// One check of `kesmira doctor --json`'s output as "status: detail", or what was there instead.
std::string doctor_check(const std::string& doctor_json, const std::string& name);

// Sends the program's log to a private folder and a cleared LOG_BUFFER for one test.
class LogCapture {
public:
    LogCapture();
    // True when a buffered (INFO or higher) line contains `text`.
    bool has(const std::string& text) const;
    std::vector<std::string> lines_with(const std::string& text) const;
    // Every log file's text and the buffer, flushed: for checking what never reaches a log.
    std::string everything() const;
    void clear() const;

private:
    TempDir dir_;
};

// Child processes that tests start from their own program: a helper registered under a name runs
// instead of the tests when the program is started with KESMIRA_TEST_HELPER=NAME. Its argument
// comes in KESMIRA_TEST_HELPER_ARG.
using Helper = int (*)(const std::string& argument);
struct HelperRegistration {
    HelperRegistration(const char* name, Helper helper);
};
int run_helper(const std::string& name);
// Forks and starts this test program as the named helper; returns the child's pid.
pid_t start_helper(const std::string& name, const std::string& argument);

// A PulseAudio server of the test's own, so that killing and restarting it disturbs no other test:
// the null sink "private_speakers" is the default output. server() is the PULSE_SERVER value.
class PrivatePulse {
public:
    explicit PrivatePulse(std::filesystem::path dir);
    ~PrivatePulse();
    // Starts the server (again) on the same socket; true when it answers.
    bool start();
    // Kills it without warning, as a crash would.
    void kill();
    // Stops it (SIGSTOP: a server that hangs) and lets it go on (SIGCONT).
    void freeze();
    void thaw();
    std::string server() const { return "unix:" + (dir_ / "native").string(); }
    // How many streams record from it now.
    int recording_streams() const;

private:
    std::filesystem::path dir_;
    std::unique_ptr<platform::ChildProcess> daemon_;
};

// True when scripts/test started a Secret Service for this run.
bool keyring_expected();

}  // namespace kesmira::test
