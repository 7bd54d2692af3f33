// The program on processors older than the build machine's, emulated by qemu's user mode
// (`qemu-x86_64 -cpu MODEL`): the speech engine loads the CPU backend that processor can run and
// transcribes; no instruction the processor lacks is met.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace kesmira;

namespace {

// Runs the program as run_kesmira does, under qemu with the given processor model.
platform::ProcessResult run_emulated(const test::TempDir& home, const std::string& cpu,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> argv{"qemu-x86_64", "-cpu", cpu, test::kesmira_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(600);
    options.environment = {{"APPDATA", (home.path() / "roaming").string()},
                           {"LOCALAPPDATA", (home.path() / "local").string()},
                           {"HOME", home.path().string()},
                           {"APP_DEBUG", std::nullopt},
                           {"HF_ENDPOINT", "http://127.0.0.1:9"},
                           {"OLLAMA_HOST", "127.0.0.1:9"}};
    return platform::run_process(argv, options);
}

}  // namespace

TEST(OlderProcessors, TranscribeWithTheBackendTheirFeaturesAllow) {
    // The level each model's features select: Nehalem has SSE4.2 but no AVX; Sandy Bridge adds AVX
    // but neither F16C nor FMA nor AVX2.
    struct Case {
        const char* cpu;
        const char* variant;
    } cases[] = {{"Nehalem", "sse42"}, {"SandyBridge", "sandybridge"}};
    const auto& f = test::media_fixtures();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cpu);
        test::TempDir home;
        const auto run =
            run_emulated(home, c.cpu,
                         {"transcribe", f.wav.string(), "--model", f.tiny_model.string(), "--no-temperature-fallback",
                          "--threads", "2", "--format", "json", "--language", "en"});
        ASSERT_FALSE(run.timed_out);
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        const auto json = nlohmann::json::parse(run.stdout_text);
        EXPECT_EQ(json["language"], "en");
        EXPECT_FALSE(json["segments"].empty()) << run.stdout_text;

        const auto doctor = run_emulated(home, c.cpu, {"doctor", "--json"});
        EXPECT_NE(test::doctor_check(doctor.stdout_text, "speech engine")
                      .find(std::string("ok: CPU variant ") + c.variant + " ("),
                  std::string::npos)
            << test::doctor_check(doctor.stdout_text, "speech engine");
    }
}
