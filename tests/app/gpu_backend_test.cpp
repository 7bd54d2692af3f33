// The speech engine's GPU path through ggml's Vulkan backend, on Mesa's software Vulkan driver
// (lavapipe). ggml skips a device of CPU type unless GGML_VK_VISIBLE_DEVICES names it, so by
// default the program stays on the CPU here, as it does on any machine without a GPU.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace kesmira;

namespace {

// The build's folder of ggml's loadable backends.
const fs::path BACKEND_DIR = KESMIRA_TEST_GGML_BACKEND_DIR;

struct Run {
    platform::ProcessResult transcribe;
    std::string engine;  // the doctor's "speech engine" line: status and detail
    std::string log;     // the program's log files
};

// Lavapipe compiles every compute pipeline with LLVM when it is first used: a transcription of a
// few seconds takes it tens of seconds on a busy machine, where the CPU takes two or three.
constexpr std::chrono::seconds SOFTWARE_DRIVER_TIMEOUT{600};

// Transcribes the speech fixture with the tiny model in a fresh home, then asks the doctor.
// Without a language the engine detects it.
Run transcribe(const test::EnvChanges& env, std::optional<std::string> language = "en") {
    test::TempDir home;
    const auto& f = test::media_fixtures();
    Run run;
    std::vector<std::string> args{"transcribe", f.wav.string(), "--model",  f.tiny_model.string(),
                                  "--no-temperature-fallback", "--threads", "2", "--format", "json",
                                  "--max-tokens", "32"};
    if (language) {
        args.push_back("--language");
        args.push_back(*language);
    }
    run.transcribe = test::run_kesmira(home.path(), args, env, std::nullopt, SOFTWARE_DRIVER_TIMEOUT);
    run.engine =
        test::doctor_check(test::run_kesmira(home.path(), {"doctor", "--json"}, env).stdout_text, "speech engine");
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home.path() / "roaming", ec)) {
        if (entry.is_regular_file()) run.log += test::read_file(entry.path());
    }
    return run;
}

// The text and segments a run printed; an empty object (and a failure) when it printed none.
nlohmann::json transcript(const Run& run) {
    EXPECT_EQ(run.transcribe.exit_code, 0) << run.transcribe.error << run.transcribe.stderr_text;
    const auto json = nlohmann::json::parse(run.transcribe.stdout_text, nullptr, false);
    const bool usable = !json.is_discarded() && json.is_object() && json.contains("text") &&
                        json.contains("segments") && json["segments"].is_array();
    EXPECT_TRUE(usable) << run.transcribe.stdout_text;
    return usable ? json : nlohmann::json::object();
}

// What a failing GPU leaves on standard error (the status line of the CPU fallback).
constexpr const char* GPU_FALLBACK = "GPU";

}  // namespace

TEST(VulkanBackend, SoftwareDriverTranscribesAsTheCpuDoes) {
    ASSERT_TRUE(fs::exists(BACKEND_DIR / "libggml-vulkan.so")) << "the build has no Vulkan module in " << BACKEND_DIR;
    const auto cpu = transcribe({{"GGML_VK_VISIBLE_DEVICES", std::nullopt}});
    const auto vulkan = transcribe({{"GGML_VK_VISIBLE_DEVICES", "0"}});

    // The doctor lists the Vulkan device and says transcription runs on it; the engine's own log
    // says the model went there, and nothing fell back to the CPU.
    EXPECT_NE(cpu.engine.find("transcription uses the CPU"), std::string::npos) << cpu.engine;
    EXPECT_NE(vulkan.engine.find("devices: Vulkan0 ("), std::string::npos) << vulkan.engine;
    EXPECT_NE(vulkan.engine.find("transcription uses Vulkan0 ("), std::string::npos) << vulkan.engine;
    EXPECT_NE(vulkan.log.find("using Vulkan0 backend"), std::string::npos) << vulkan.log;
    EXPECT_EQ(vulkan.transcribe.stderr_text.find(GPU_FALLBACK), std::string::npos) << vulkan.transcribe.stderr_text;

    // The same text as on the CPU, or, where the order of floating-point sums differs, the same
    // segments in count and time.
    const auto on_cpu = transcript(cpu);
    const auto on_vulkan = transcript(vulkan);
    ASSERT_FALSE(on_cpu.empty() || on_vulkan.empty());
    const auto& cpu_segments = on_cpu.at("segments");
    const auto& vulkan_segments = on_vulkan.at("segments");
    ASSERT_FALSE(cpu_segments.empty()) << cpu.transcribe.stdout_text;
    if (on_vulkan.at("text") == on_cpu.at("text")) return;
    ASSERT_EQ(vulkan_segments.size(), cpu_segments.size())
        << "CPU: " << on_cpu.dump() << "\nVulkan: " << on_vulkan.dump();
    for (size_t i = 0; i < cpu_segments.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_DOUBLE_EQ(vulkan_segments[i].at("start").get<double>(), cpu_segments[i].at("start").get<double>());
        EXPECT_DOUBLE_EQ(vulkan_segments[i].at("end").get<double>(), cpu_segments[i].at("end").get<double>());
    }
}

TEST(VulkanBackend, WithoutDriverOrModuleTranscriptionStaysOnTheCpu) {
    const auto reference = transcript(transcribe({{"GGML_VK_VISIBLE_DEVICES", std::nullopt}}));

    // The backends without the Vulkan module, as a package trimmed by hand would have them.
    test::TempDir trimmed;
    for (const auto& entry : fs::directory_iterator(BACKEND_DIR)) {
        if (entry.path().filename().string().starts_with("libggml-vulkan")) continue;
        fs::copy(entry.path(), trimmed.path() / entry.path().filename());
    }
    const auto no_driver = (trimmed.path() / "no-such-driver.json").string();
    struct Case {
        const char* name;
        test::EnvChanges env;
    } cases[] = {
        // A device asked for, but the Vulkan loader finds no driver at all.
        {"no driver",
         {{"GGML_VK_VISIBLE_DEVICES", "0"}, {"VK_ICD_FILENAMES", no_driver}, {"VK_DRIVER_FILES", no_driver}}},
        // A device asked for that does not exist.
        {"no such device", {{"GGML_VK_VISIBLE_DEVICES", "7"}}},
        // No Vulkan module.
        {"no module", {{"GGML_VK_VISIBLE_DEVICES", "0"}, {"KESMIRA_GGML_BACKEND_DIR", trimmed.path().string()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = transcribe(c.env);
        EXPECT_EQ(run.engine.rfind("ok: CPU variant ", 0), 0u) << run.engine;
        EXPECT_EQ(run.engine.find("Vulkan"), std::string::npos) << run.engine;
        EXPECT_NE(run.engine.find("transcription uses the CPU"), std::string::npos) << run.engine;
        // Silently: not a word about a GPU.
        EXPECT_EQ(run.transcribe.stderr_text.find(GPU_FALLBACK), std::string::npos) << run.transcribe.stderr_text;
        EXPECT_EQ(transcript(run), reference);
    }
}

TEST(VulkanBackend, SoftwareDriverDetectsTheLanguageOnTheDevice) {
    // Lavapipe crashes in one of ggml's fused kernels in the one-token decoder step of language
    // detection; the proof finds that out and the device runs without them. "0,0" is one device.
    const auto run = transcribe({{"GGML_VK_VISIBLE_DEVICES", "0,0"}}, std::nullopt);
    ASSERT_FALSE(run.transcribe.timed_out);
    EXPECT_EQ(run.transcribe.signal, std::nullopt);
    const auto json = transcript(run);
    ASSERT_FALSE(json.empty());
    EXPECT_TRUE(json.at("language").is_string() && !json.at("language").get<std::string>().empty()) << json.dump();
    EXPECT_NE(run.log.find("using Vulkan0 backend"), std::string::npos) << run.log;
    EXPECT_EQ(run.transcribe.stderr_text.find(GPU_FALLBACK), std::string::npos) << run.transcribe.stderr_text;
    EXPECT_NE(run.engine.find("devices: Vulkan0 ("), std::string::npos) << run.engine;
    EXPECT_EQ(run.engine.find("Vulkan1"), std::string::npos) << run.engine;
    EXPECT_NE(run.engine.find("libggml-vulkan.so runs with GGML_VK_DISABLE_FUSION=1"), std::string::npos) << run.engine;
}

TEST(VulkanBackend, CrashingOrHangingDriverLeavesTheProgramOnTheCpu) {
    const auto reference = transcript(transcribe({{"GGML_VK_VISIBLE_DEVICES", std::nullopt}}));
    test::TempDir drivers;
    const auto manifest = (drivers.path() / "crashing_icd.json").string();
    test::write_file(manifest, nlohmann::json{{"file_format_version", "1.0.0"},
                                              {"ICD", {{"library_path", KESMIRA_TEST_CRASHING_ICD}, {"api_version", "1.3.0"}}}}
                                   .dump());
    const test::EnvChanges driver{{"VK_ICD_FILENAMES", manifest}, {"VK_DRIVER_FILES", manifest},
                                  {"GGML_VK_VISIBLE_DEVICES", "0"}};
    struct Case {
        const char* name;
        test::EnvChanges env;
        const char* why;  // what doctor says of the module
    } cases[] = {
        {"crash", {}, "libggml-vulkan.so not used: its proof run crashed (SIGSEGV)"},
        {"hang", {{"KESMIRA_TEST_ICD", "hang"}, {"KESMIRA_DEVICE_PROOF_TIMEOUT_S", "5"}},
         "libggml-vulkan.so not used: its proof run hung (no answer within 5 s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = driver;
        env.insert(env.end(), c.env.begin(), c.env.end());
        // doctor first in a home of its own: it runs the proof itself and survives it.
        test::TempDir home;
        const auto doctor = test::run_kesmira(home.path(), {"doctor", "--json"}, env);
        ASSERT_FALSE(doctor.timed_out);
        EXPECT_EQ(doctor.signal, std::nullopt);
        const auto engine = test::doctor_check(doctor.stdout_text, "speech engine");
        EXPECT_EQ(engine.rfind("warning: CPU variant ", 0), 0u) << engine;
        EXPECT_NE(engine.find(c.why), std::string::npos) << engine;
        EXPECT_NE(engine.find("transcription uses the CPU"), std::string::npos) << engine;

        // The window starts in a fresh home: it proves again and shows itself.
        test::TempDir window_home;
        auto window_env = env;
        window_env.insert(window_env.end(), {{"KESMIRA_GUI_REPORT_AFTER_MS", "1000"},
                                             {"KESMIRA_OLLAMA_ARCHIVE_URL", "http://127.0.0.1:9/ollama.tgz"},
                                             {"KESMIRA_OLLAMA_CHECKSUMS_URL", "http://127.0.0.1:9/sha256sum.txt"}});
        const auto window = test::run_kesmira(window_home.path(), {}, window_env);
        EXPECT_FALSE(window.timed_out);
        EXPECT_EQ(window.exit_code, 0) << window.stderr_text;
        EXPECT_NE(window.stderr_text.find("shown_at_ns="), std::string::npos) << window.stderr_text;

        // transcribe in a fresh home proves again, and transcribes on the CPU without a word.
        const auto run = transcribe(env);
        EXPECT_EQ(run.transcribe.signal, std::nullopt);
        EXPECT_EQ(run.transcribe.stderr_text.find(GPU_FALLBACK), std::string::npos) << run.transcribe.stderr_text;
        EXPECT_EQ(transcript(run), reference);
        EXPECT_NE(run.engine.find(c.why), std::string::npos) << run.engine;
    }
}
