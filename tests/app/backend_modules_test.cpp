// ggml's backend modules as a damaged disk or a hand-trimmed package leaves them: each bad file is
// skipped and named by doctor, and the program transcribes with the best good CPU module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace kesmira;

namespace {

// Runs the real program against folders of ggml CPU modules in which one file has been damaged,
// and checks both doctor's verdict and a short transcription. A run on an intact copy comes first,
// because the CPU level it reports decides which file counts as the best module and which one is
// unused. Each case then gets its own fresh copy, changes one file or adds one, and runs the same
// two commands, so damage does not add up from case to case and the build's own modules stay as
// they are.
const fs::path BACKEND_DIR = KESMIRA_TEST_GGML_BACKEND_DIR;

// The build's CPU modules in a folder of our own (the GPU modules are another test's subject).
void copy_cpu_modules(const fs::path& to) {
    for (const auto& entry : fs::directory_iterator(BACKEND_DIR)) {
        // fs::copy without options throws when the target exists, so the folder must not hold
        // these modules yet. It follows links, so the copies are real files that a case may cut or
        // remove.
        if (entry.path().filename().string().starts_with("libggml-cpu")) fs::copy(entry.path(), to / entry.path().filename());
    }
}

struct Outcome {
    std::string engine;  // doctor's "speech engine" check: status and detail
    platform::ProcessResult transcribe;
};

// Runs doctor and then transcribe with one environment and a home of their own, so both meet the
// same modules and no settings from elsewhere. Only doctor's timeout is checked here; judging the
// transcription is left to the caller.
Outcome run_with(const fs::path& modules, const test::EnvChanges& extra = {}) {
    test::EnvChanges env{{"KESMIRA_GGML_BACKEND_DIR", modules.string()}};
    env.insert(env.end(), extra.begin(), extra.end());
    test::TempDir home;
    const auto& f = test::media_fixtures();
    Outcome outcome;
    const auto doctor = test::run_kesmira(home.path(), {"doctor", "--json"}, env);
    EXPECT_FALSE(doctor.timed_out);
    outcome.engine = test::doctor_check(doctor.stdout_text, "speech engine");
    // The tiny model, the cap of 16 tokens and the missing temperature fallback bound the work:
    // the test needs one segment, not good words.
    outcome.transcribe =
        test::run_kesmira(home.path(),
                          {"transcribe", f.wav.string(), "--model", f.tiny_model.string(), "--no-temperature-fallback",
                           "--threads", "2", "--format", "json", "--language", "en", "--max-tokens", "16"},
                          env);
    return outcome;
}

// The CPU level doctor names ("zen4" in "ok: CPU variant zen4 (…)").
std::string variant_of(const std::string& engine) {
    // In "ok: CPU variant zen4 (…)" the marker is found at 4 and is 12 long, so the name begins at
    // 16 and ends before the space at 20. Without the marker the result is empty, which the test
    // tells apart from another level.
    const std::string marker = "CPU variant ";
    const auto at = engine.find(marker);
    if (at == std::string::npos) return {};
    const auto begin = at + marker.size();
    return engine.substr(begin, engine.find(' ', begin) - begin);
}

// Keeps the first half, so the file still begins like a real module, unlike the case that leaves
// 10 bytes.
void truncate_to_half(const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }

}  // namespace

TEST(BackendModules, DamagedModulesAreSkippedAndNamed) {
    test::TempDir intact;
    copy_cpu_modules(intact.path());
    const auto reference = run_with(intact.path());
    ASSERT_EQ(reference.engine.rfind("ok: CPU variant ", 0), 0u) << reference.engine;
    const std::string best = variant_of(reference.engine);
    const std::string best_file = "libggml-cpu-" + best + ".so";
    // The cases find the best module by the name built from doctor's word, so that name must match
    // a real file before anything is damaged.
    ASSERT_TRUE(fs::exists(intact.path() / best_file)) << reference.engine;
    // An unused module to damage: the most basic level, which no machine running this test prefers.
    const std::string unused_file = best == "x64" ? "libggml-cpu-sse42.so" : "libggml-cpu-x64.so";

    struct Case {
        const char* name;
        std::string damaged;  // the file doctor must name
        const char* why;      // and what it says of it
        bool best_lost;       // the best module is the damaged one: another level is used
        std::function<void(const fs::path& dir, test::EnvChanges& env)> damage;
    };
    const std::vector<Case> cases = {
        {"a truncated module that would not be used", unused_file, "truncated", false,
         [&](const fs::path& dir, test::EnvChanges&) { truncate_to_half(dir / unused_file); }},
        {"the best module truncated", best_file, "truncated", true,
         [&](const fs::path& dir, test::EnvChanges&) { truncate_to_half(dir / best_file); }},
        {"a module cut to a few bytes", unused_file, "too short", false,
         [&](const fs::path& dir, test::EnvChanges&) { fs::resize_file(dir / unused_file, 10); }},
        {"an unreadable module (a link to nothing)", unused_file, "cannot be opened", false,
         [&](const fs::path& dir, test::EnvChanges&) {
             // The old file has to go first, since a link cannot be created over an existing name.
             fs::remove(dir / unused_file);
             fs::create_symlink(dir / "gone.so", dir / unused_file);
         }},
        {"a FIFO in a module's place", unused_file, "not a regular file", false,
         [&](const fs::path& dir, test::EnvChanges&) {
             // Opening a FIFO for reading blocks until a writer comes, and here none does; a
             // loader that simply opened it would hang, which the timeout checks would show.
             fs::remove(dir / unused_file);
             ASSERT_EQ(::mkfifo((dir / unused_file).c_str(), 0644), 0);
         }},
        {"a FIFO named by GGML_BACKEND_PATH", "extra-backend.so", "not a regular file", false,
         [&](const fs::path& dir, test::EnvChanges& env) {
             ASSERT_EQ(::mkfifo((dir / "extra-backend.so").c_str(), 0644), 0);
             env.emplace_back("GGML_BACKEND_PATH", (dir / "extra-backend.so").string());
         }},
        {"a top-scoring module whose start fails", "libggml-cpu-zzz.so", "its start failed", false,
         [&](const fs::path& dir, test::EnvChanges&) {
             // The intact modules all stay, so the level chosen must still be the best one of the
             // reference run.
             fs::copy(KESMIRA_TEST_FAILING_CPU_BACKEND, dir / "libggml-cpu-zzz.so");
         }},
    };
    std::vector<Case> all = cases;
    if (::geteuid() != 0) {  // the superuser reads any file whatever its mode
        all.push_back({"a module without read permission", unused_file, "Permission denied", false,
                       [&](const fs::path& dir, test::EnvChanges&) { fs::permissions(dir / unused_file, fs::perms::none); }});
    }
    for (const auto& c : all) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        copy_cpu_modules(dir.path());
        test::EnvChanges env;
        c.damage(dir.path(), env);
        const auto outcome = run_with(dir.path(), env);

        EXPECT_EQ(outcome.engine.rfind("warning: CPU variant ", 0), 0u) << outcome.engine;
        if (c.best_lost) {
            EXPECT_NE(variant_of(outcome.engine), best) << outcome.engine;
            EXPECT_FALSE(variant_of(outcome.engine).empty()) << outcome.engine;
        } else {
            EXPECT_EQ(variant_of(outcome.engine), best) << outcome.engine;
        }
        // The reason is searched from this file's own entry onwards, so words that doctor says
        // before it cannot satisfy the check.
        const auto named = "skipped " + (dir.path() / c.damaged).string() + ": ";
        const auto at = outcome.engine.find(named);
        ASSERT_NE(at, std::string::npos) << outcome.engine;
        EXPECT_NE(outcome.engine.find(c.why, at), std::string::npos) << outcome.engine;

        ASSERT_FALSE(outcome.transcribe.timed_out);
        EXPECT_EQ(outcome.transcribe.exit_code, 0) << outcome.transcribe.stderr_text;
        // With exceptions turned off, broken output becomes a discarded value and fails the
        // expectation below with the text shown.
        const auto json = nlohmann::json::parse(outcome.transcribe.stdout_text, nullptr, false);
        EXPECT_TRUE(!json.is_discarded() && json.contains("segments") && !json["segments"].empty())
            << outcome.transcribe.stdout_text;
    }
}
