/*
 * Checks how a machine is judged and made ready: which Whisper and Ollama models its memory, cores
 * and measured speed suggest, how that measurement is cached, and how the Ollama runtime and its
 * model are fetched. The fixtures build on one another: SetupEnv moves PATH and the data folders
 * into a temporary directory, OllamaInstall adds a release server, and Manager adds a SetupManager
 * with injected callbacks. LocalSmart stands apart, with fake screen controls and a configuration
 * file of its own. Servers are chosen through environment variables, so a test that needs another
 * one declares a further ScopedEnv. Tests that start background work wait for it or end it before
 * they check its outcome.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>

#include "../llm/fake_ollama.h"
#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "llm/ollama_api.h"
#include "platform/network.h"
#include "platform/process.h"
#include "setup/engine_speed_cache.h"
#include "setup/local_smart_controller.h"
#include "setup/resource_advisor.h"
#include "setup/setup_helper.h"
#include "setup/setup_manager.h"
#include "speech/device_proof.h"
#include "speech/whisper_engine.h"
#include "support/http_test_server.h"
#include "support/media_fixtures.h"
#include "support/tar_writer.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::setup;
namespace fs = std::filesystem;

namespace {

// A machine of our own making: folders, PATH with fake programs first, OLLAMA_HOST on a port.
class SetupEnv : public ::testing::Test {
protected:
    // The script lands in the folder PATH names first, so it is found before a real program of the
    // same name. Writing the same name again replaces the script, which tests use to change a
    // program's behaviour half-way.
    void fake_program(const std::string& name, const std::string& body) { test::write_fake_program(dir / "bin", name, body); }
    // A port nothing listens on.
    static int closed_port() {
        int port = 0;
        {
            test::HttpTestServer server;
            port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
        }
        return port;
    }
    // Must stay the first member: the variables below build their paths from it, and members are
    // initialised in order of declaration. They are destroyed in reverse, so the folder goes after
    // the variables that point into it.
    test::TempDir dir;
    test::LogCapture log;
    // The system folders stay on PATH because the fake scripts call tools such as dirname, cp and
    // sleep. A program installed elsewhere, for example under /usr/local/bin, is not found.
    test::ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
    test::ScopedEnv appdata{"APPDATA", (dir / "roaming").string()};
    test::ScopedEnv localappdata{"LOCALAPPDATA", (dir / "local").string()};
    // Unset by default, so a value from the developer's own shell cannot steer a test to a real
    // server. Tests that need a server name it themselves.
    test::ScopedEnv no_host{"OLLAMA_HOST", std::nullopt};
};

}  // namespace

// The rows sit on both sides of a step where it matters: 1.4 GB of graphics memory still gives
// tiny and 1.5 gives small, 2.9 and 3.0 part small from medium, 4.9 and 5.0 medium from large-v3.
// For main memory 9.9 GB gives tiny and 10.0 gives base. The same number is fed to both pickers,
// which shows how much more main memory a model is asked to have.
TEST(ResourceAdvisorRules, WhisperModelForMemory) {
    struct Case {
        double gb;
        const char* gpu;
        const char* cpu;
    };
    for (const Case& c : {Case{0.1, "tiny", "tiny"}, Case{1.4, "tiny", "tiny"}, Case{1.5, "small", "tiny"},
                          Case{2.9, "small", "tiny"}, Case{3.0, "medium", "tiny"}, Case{4.9, "medium", "tiny"},
                          Case{5.0, "large-v3", "tiny"}, Case{8.0, "large-v3", "tiny"}, Case{9.9, "large-v3", "tiny"},
                          Case{10.0, "large-v3", "base"}, Case{11.0, "large-v3", "small"}, Case{12.0, "large-v3", "small"},
                          Case{13.0, "large-v3", "medium"}, Case{15.0, "large-v3", "large-v3"},
                          Case{16.0, "large-v3", "large-v3"}}) {
        EXPECT_EQ(ResourceAdvisor::_pick_whisper_gpu(c.gb), c.gpu) << c.gb;
        EXPECT_EQ(ResourceAdvisor::_pick_whisper_cpu(c.gb), c.cpu) << c.gb;
    }
    // large-v3-turbo needs less main memory than large-v3, and as much graphics memory.
    EXPECT_EQ(ResourceAdvisor::_pick_whisper_cpu(14.0), "large-v3-turbo");
    EXPECT_EQ(ResourceAdvisor::_pick_whisper_gpu(5.0), "large-v3");
    // Graphics memory above zero is enough to choose the GPU path: with 0.1 GB the result is tiny
    // although the 32 GB of main memory would hold large-v3. At exactly 0.0 the processor's rule
    // decides, and 10 GB gives base.
    EXPECT_EQ(ResourceAdvisor::recommend_for(32.0, 0.1),
              (Recommendation{"GPU (tiny)", "tiny", "tiny", "gemma4:e2b", 32.0, 0.1, {}}));
    EXPECT_EQ(ResourceAdvisor::recommend_for(10.0, 0.0),
              (Recommendation{"CPU (base)", "base", "base", "gemma4:e2b", 10.0, 0.0, {}}));
}

// A factor is the time a transcription takes divided by the length of the audio, so 0.3 means 18
// minutes for an hour. Memory first rules models out, then the factors pick the largest that is
// fast enough. Live recording is held to a stricter limit than files, which is why the two answers
// can differ.
TEST(ResourceAdvisorRules, SpeedChoosesUnderTheMemoryCeilingAndCoresStandInWithoutAMeasurement) {
    // Factors of a 2-core laptop and of a fast desktop, as the self-test could predict them.
    const std::map<std::string, double> slow{{"tiny", 0.12},  {"base", 0.3},           {"small", 0.9},
                                             {"medium", 2.6}, {"large-v3-turbo", 3.1}, {"large-v3", 6.0}};
    const std::map<std::string, double> fast{{"tiny", 0.01},  {"base", 0.02},          {"small", 0.06},
                                             {"medium", 0.2}, {"large-v3-turbo", 0.3}, {"large-v3", 0.7}};
    const std::map<std::string, double> hopeless{{"tiny", 1.4},   {"base", 2.0},           {"small", 5.0},
                                                 {"medium", 9.0}, {"large-v3-turbo", 9.5}, {"large-v3", 20.0}};
    // An empty map stands for a machine without a measurement. The number of cores then takes the
    // place of the factors, still under the memory ceiling.
    const std::map<std::string, double> none;
    struct Case {
        const char* what;
        // Held by reference, so the maps above must outlive the cases, which they do as locals of
        // the same test.
        const std::map<std::string, double>& factors;
        double ram;
        double vram;
        unsigned cores;
        const char* files;
        const char* live;
        const char* tier;
    };
    for (const Case& c : {
             // With the slow factors, 23.5 GB would hold large-v3, but medium at 2.6 is slower
             // than speech, so files get small at 0.9. Live needs at most 0.5: small misses that
             // and base at 0.3 meets it. In the roomy fast case large-v3 at 0.7 serves files,
             // while live steps down to large-v3-turbo at 0.3.
             Case{"2 cores, much memory: speed decides", slow, 23.5, 0.0, 2, "small", "base", "CPU (small)"},
             Case{"the memory ceiling cuts the fast choice", fast, 12.0, 0.0, 8, "small", "small", "CPU (small)"},
             Case{"14 GB hold turbo but not large-v3", fast, 14.0, 0.0, 8, "large-v3-turbo", "large-v3-turbo",
                  "CPU (large-v3-turbo)"},
             Case{"fast and roomy: large-v3 for files only", fast, 32.0, 0.0, 16, "large-v3", "large-v3-turbo",
                  "CPU (large-v3)"},
             Case{"nothing keeps up: the smallest", hopeless, 32.0, 0.0, 1, "tiny", "tiny", "CPU (tiny)"},
             Case{"too little memory for anything but tiny", fast, 9.0, 0.0, 8, "tiny", "tiny", "CPU (tiny)"},
             Case{"a GPU's memory is its ceiling", fast, 8.0, 4.0, 2, "medium", "medium", "GPU (medium)"},
             Case{"fallback, 2 cores", none, 23.5, 0.0, 2, "small", "base", "CPU (small)"},
             Case{"fallback, 1 core", none, 23.5, 0.0, 1, "small", "base", "CPU (small)"},
             Case{"fallback, 4 cores", none, 23.5, 0.0, 4, "small", "small", "CPU (small)"},
             Case{"fallback, 8 cores", none, 23.5, 0.0, 8, "medium", "small", "CPU (medium)"},
             Case{"fallback, 16 cores", none, 64.0, 0.0, 16, "large-v3-turbo", "medium", "CPU (large-v3-turbo)"},
             Case{"fallback under the memory ceiling", none, 10.0, 0.0, 16, "base", "base", "CPU (base)"},
             Case{"a GPU without a measurement: its memory alone", none, 16.0, 8.0, 2, "large-v3", "large-v3",
                  "GPU (large-v3)"},
         }) {
        // live_factors is left empty, so the live choice is made from the file factors as well.
        // The next test fills it in.
        MachineFacts facts;
        facts.ram_gb = c.ram;
        facts.vram_gb = c.vram;
        facts.physical_cores = c.cores;
        facts.factors = c.factors;
        const auto advice = ResourceAdvisor::recommend(facts);
        EXPECT_EQ(advice.whisper, c.files) << c.what;
        EXPECT_EQ(advice.whisper_live, c.live) << c.what;
        EXPECT_EQ(advice.tier, c.tier) << c.what;
        // The factors travel with the advice because the sentences for the user are later built
        // from the Recommendation alone. An unmeasured machine must keep an empty map there.
        EXPECT_EQ(advice.factors, c.factors) << c.what;
        EXPECT_EQ(advice.ollama, "gemma4:e2b");
    }
}

// Both maps are given, so each choice has to read its own. The live figures are the file figures
// times 1.8: 0.12 becomes 0.216, 0.3 becomes 0.54 and 0.9 becomes 1.62. Read from the wrong map,
// base at 0.3 would be advised for live.
TEST(ResourceAdvisorRules, LiveRecordingIsJudgedWithItsOwnThreadCount) {
    // A 2-core machine: files use both cores, live recording one, and the self-test found that
    // 1.8 times as slow. Base keeps up with files easily but not within live's margin; small
    // keeps up with files and falls behind live speech.
    MachineFacts facts;
    facts.ram_gb = 23.5;
    facts.physical_cores = 2;
    facts.factors = {{"tiny", 0.12}, {"base", 0.3}, {"small", 0.9}};
    facts.live_factors = {{"tiny", 0.216}, {"base", 0.54}, {"small", 1.62}};
    const auto advice = ResourceAdvisor::recommend(facts);
    EXPECT_EQ(advice.whisper, "small");
    EXPECT_EQ(advice.whisper_live, "tiny");
    // 1.62 is above 1, so the text really falls behind, and the figure is shown with one decimal.
    // value_or("") turns a missing warning into a failed search instead of an exception.
    EXPECT_NE(live_lag_warning(advice, "small").value_or("").find("約1.6倍"), std::string::npos);
    // Base keeps up live, but above live's margin: the milder word.
    EXPECT_NE(live_lag_warning(advice, "base").value_or("").find("約0.54倍かかり、余裕がありません"), std::string::npos);
    // At 0.216 tiny is within the limit, and then there is no warning at all: nullopt, not an
    // empty sentence.
    EXPECT_EQ(live_lag_warning(advice, "tiny"), std::nullopt);
}

TEST(ResourceAdvisorRules, TheAdviceInTheUsersWords) {
    // No live_factors are given, so the warnings below use these figures. tiny and large-v3-turbo
    // are left out on purpose for the cases of a model without a prediction.
    Recommendation measured{"CPU (small)", "small", "base", "gemma4:e2b", 23.5, 0.0,
                            {{"base", 0.3}, {"small", 0.66}, {"medium", 2.5}, {"large-v3", 6.04}}};
    // 0.66 times 60 minutes is 39.6, told as about 40. The tests compare whole sentences, so a
    // change of wording or rounding has to be made here too.
    EXPECT_EQ(speed_summary(measured), "a 1-hour meeting takes about 40 minutes with small; live: base");
    EXPECT_EQ(speed_summary_ja(measured), "1時間の会議の文字起こしは small で約40分。ライブ録音には base");

    // A model slower than speech: how much slower, and how far the text falls behind.
    EXPECT_EQ(live_lag_warning(measured, "medium"),
              "⚠️ このPCでは medium の文字起こしが話す速さに追いつきません（話した時間の約2.5倍かかります）。"
              "10分話すと文字が約15分遅れます。ライブ録音には base がおすすめです");
    // Ten minutes of speech take 60.4 minutes at 6.04, so the text is 50.4 minutes late, told as
    // 50. The factor itself is shortened to 6.0. For medium the same sum gives 25 minus 10, the 15
    // minutes above.
    EXPECT_NE(live_lag_warning(measured, "large-v3").value_or("").find("約6.0倍"), std::string::npos);
    EXPECT_NE(live_lag_warning(measured, "large-v3").value_or("").find("約50分遅れます"), std::string::npos);
    // Slower than live's margin though it keeps up (medium at 0.648 on the machine this was seen
    // on): a hint too.
    EXPECT_NE(live_lag_warning(measured, "small").value_or("").find("約0.66倍かかり"), std::string::npos);
    EXPECT_EQ(live_lag_warning(measured, "base"), std::nullopt);
    EXPECT_EQ(live_lag_warning(measured, "large-v2"), std::nullopt);  // not predicted: nothing to say
    // The same advice as above but without factors, as it looks when only the cores were known.
    // Nothing may then be claimed about speed, neither a warning nor a number of minutes.
    Recommendation guessed{"CPU (small)", "small", "base", "gemma4:e2b", 23.5, 0.0, {}};
    EXPECT_EQ(live_lag_warning(guessed, "large-v3"), std::nullopt);
    EXPECT_NE(speed_summary(guessed).find("not measured"), std::string::npos);

    // The settings' sentences: the chosen model's cost for a file and live, and the advice.
    const struct {
        // A reference, so both recommendations must live as long as the table.
        const Recommendation& advice;
        const char* chosen;
        const char* says;
    } sentences[] = {
        {measured, "small",
         "いま選んでいる small では、1時間の会議の文字起こしに約40分かかります。ライブ録音では話した時間の約0.66倍かかり"
         "余裕が少ないため、長く話すと文字が遅れることがあります。ファイルにはこのモデルがおすすめです。ライブ録音には "
         "base がおすすめです。"},
        {measured, "medium",
         "いま選んでいる medium では、1時間の会議の文字起こしに約150分かかります。ライブ録音では話す速さに追いつかず（話した"
         "時間の約2.5倍かかります）、文字が遅れていきます。ファイルには small（約40分）がおすすめです。ライブ録音には base "
         "がおすすめです。"},
        {measured, "base",
         "いま選んでいる base では、1時間の会議の文字起こしに約18分かかります。ライブ録音でも話す速さに余裕をもって追いつき"
         "ます。ファイルには small（約40分）がおすすめです。ライブ録音にもこのモデルがおすすめです。"},
        {measured, "large-v3-turbo",
         "いま選んでいる large-v3-turbo の速さはまだ測っていません。ファイルには small（約40分）がおすすめです。ライブ録音"
         "には base がおすすめです。"},
        {guessed, "small",
         "このPCでの速さはまだ測っていません。コア数からのおすすめは、ファイルの文字起こしには small、ライブ録音には base "
         "です。"},
    };
    // The minutes follow from the factors: 2.5 gives 150, 0.66 gives about 40 and 0.3 gives 18.
    // large-v3-turbo has no factor in the measured advice, so its own speed is called unknown
    // while the recommendations for files and live are still told. The guessed advice does not
    // describe the chosen model and says that the cores were its source.
    for (const auto& c : sentences) EXPECT_EQ(speed_advice_ja(c.advice, c.chosen), c.says) << c.chosen;
}

// Covers the cache from both ends: what store writes must come back unchanged, and what somebody
// else left in the file must pass the same checks. In each refused case load answers nullopt and
// throws nothing, so the caller can simply measure again.
TEST(EngineSpeedCacheFile, AMeasurementHoldsForItsOwnKeyAndNothingUnsoundIsBelieved) {
    test::TempDir dir;
    const EngineSpeedCache cache(dir / "engine_speed.json");
    // A measurement belongs to the processor, the number of threads, the device and the program's
    // version together.
    const SpeedTestKey key{"AMD EPYC", 2, "CPU haswell", "2.5.0"};
    EXPECT_EQ(cache.load(key), std::nullopt);  // never measured
    // In order: the window and token times, the same two for the minimal model, threads, backend,
    // the duration of the self-test, then live recording's thread count and scale. The values are
    // plausible on purpose, since implausible ones are refused.
    const speech::EngineSpeed speed{0.41, 0.012, 0.05, 0.002, 2, "CPU haswell", 7.5, 1, 1.3};
    cache.store(key, speed);
    // The whole structure is compared, so a field that is not written, or a number that loses
    // digits on its way through the file, shows up here.
    EXPECT_EQ(cache.load(key), speed);

    // Another processor, thread count, device or program version: measure again.
    for (const SpeedTestKey& other : {SpeedTestKey{"Intel Core i5", 2, "CPU haswell", "2.5.0"},
                                      SpeedTestKey{"AMD EPYC", 4, "CPU haswell", "2.5.0"},
                                      SpeedTestKey{"AMD EPYC", 2, "GPU Vulkan0 (llvmpipe)", "2.5.0"},
                                      SpeedTestKey{"AMD EPYC", 2, "CPU haswell", "2.6.0"}}) {
        // Each of these keys differs from the stored one in exactly one field, so a comparison
        // that forgets a field lets its row through.
        EXPECT_EQ(cache.load(other), std::nullopt) << other.cpu_model << other.threads << other.backend << other.version;
    }

    // Only a fragment: no braces, and window_s and token_s are missing, so that each row can add
    // its own version of them. The second fragment is the opposite, with the times present and the
    // live figures left out.
    const std::string good_key =
        R"("cpu_model": "AMD EPYC", "threads": 2, "backend": "CPU haswell", "version": "2.5.0", "minimal_window_s": 0.05, "minimal_token_s": 0.002, "live_threads": 1, "live_scale": 1.4)";
    const std::string good_but_live =
        R"("cpu_model": "AMD EPYC", "threads": 2, "backend": "CPU haswell", "version": "2.5.0", "minimal_window_s": 0.05, "minimal_token_s": 0.002, "window_s": 0.4, "token_s": 0.01)";
    for (const std::string& content : {
             // The rows go from files that are not a JSON object, through missing, quoted,
             // negative, zero and enormous times, to a quoted thread count and missing minimal
             // times. The padded row is sound in its fields, so its length of more than 70,000
             // bytes is what rules it out. For the live figures the key's 2 threads set the range:
             // with 1 thread a scale of 0.7 is below 1, and 2.5 is above the 2 that halving the
             // threads can cost.
             std::string("not json"),
             std::string("[1, 2]"),
             std::string(""),
             "{" + good_key + "}",
             "{" + good_key + R"(, "window_s": "0.4", "token_s": 0.01})",
             "{" + good_key + R"(, "window_s": -0.4, "token_s": 0.01})",
             "{" + good_key + R"(, "window_s": 0, "token_s": 0.01})",
             "{" + good_key + R"(, "window_s": 1e308, "token_s": 0.01})",
             "{" + good_key + R"(, "window_s": 0.4, "token_s": -1})",
             "{" + good_key + R"(, "window_s": 0.4})",
             std::string(R"({"cpu_model": "AMD EPYC", "threads": "2", "backend": "CPU haswell", "version": "2.5.0", "minimal_window_s": 0.05, "minimal_token_s": 0.002, "window_s": 0.4, "token_s": 0.01})"),
             std::string(R"({"cpu_model": "AMD EPYC", "threads": 2, "backend": "CPU haswell", "version": "2.5.0", "window_s": 0.4, "token_s": 0.01})"),
             "{" + good_key + R"x(, "window_s": 0.4, "token_s": 0.01, "pad": ")x" + std::string(70000, 'x') + "\"}",
             // Live recording's figures: missing, faster with fewer threads, slower than
             // proportionally, more threads than the machine has.
             "{" + good_but_live + "}",
             "{" + good_but_live + R"(, "live_threads": 1, "live_scale": 0.7})",
             "{" + good_but_live + R"(, "live_threads": 1, "live_scale": 2.5})",
             "{" + good_but_live + R"(, "live_threads": 3, "live_scale": 1.0})",
             "{" + good_but_live + R"(, "live_threads": 0, "live_scale": 1.0})",
         }) {
        // Overwrites what the row before left, so a measurement stored earlier cannot answer for a
        // bad file. Only the first 120 characters are printed on failure because of the padded
        // row.
        test::write_file(cache.file(), content);
        EXPECT_EQ(cache.load(key), std::nullopt) << content.substr(0, 120);
    }
    // A sound file written by hand counts like one the program wrote.
    test::write_file(cache.file(), "{" + good_key + R"(, "window_s": 0.5, "token_s": 0})");
    // Stops the test if nothing was loaded, since the next line dereferences the result. A token
    // time of 0 is accepted here, while a window time of 0 was refused above.
    ASSERT_TRUE(cache.load(key));
    EXPECT_EQ(cache.load(key)->window_s, 0.5);
}

// The numbers here are well-formed, so the refusals rest on plausibility alone. Limits on single
// values are joined by comparisons between them, and a merely slow machine has to pass both.
TEST(EngineSpeedCacheFile, TimesNoRealMachineGivesAreNotBelievedButASlowMachineIs) {
    test::TempDir dir;
    test::LogCapture log;
    const EngineSpeedCache cache(dir / "engine_speed.json");
    const SpeedTestKey key{"AMD EPYC", 2, "CPU haswell", "2.5.0"};
    const speech::EngineSpeed real{0.41, 0.012, 0.05, 0.002, 2, "CPU haswell", 7.5, 1, 1.3};
    // Works on a copy of the real measurement, so each case departs from a believed one only in
    // what its change touches.
    const auto with = [&](auto change) {
        auto speed = real;
        change(speed);
        return speed;
    };
    struct Case {
        const char* what;
        speech::EngineSpeed speed;
        bool believed;
    };
    for (const Case& c : {
             // Twenty times everything gives windows of 8.2 and 1.0 seconds in a self-test of 150,
             // and the proportions hold, so it is believed. An hour-long window is refused even
             // when the self-test is said to have lasted 3700 seconds, so agreement between the
             // two is not enough. A token time of exactly 0 passes but 1e-300 does not, and the
             // minimal model must be faster than base.
             Case{"a real measurement", real, true},
             Case{"every time twenty times longer: a slow machine",
                  with([](auto& s) {
                      // Joined by commas into one statement; took_s is scaled too, because a
                      // window longer than the whole self-test would contradict itself.
                      s.window_s *= 20, s.token_s *= 20, s.minimal_window_s *= 20, s.minimal_token_s *= 20, s.took_s *= 20;
                  }),
                  true},
             Case{"decoder steps too quick to tell apart", with([](auto& s) { s.token_s = s.minimal_token_s = 0.0; }), true},
             Case{"a window of an hour in a self-test of seconds", with([](auto& s) { s.window_s = 3599.0; }), false},
             Case{"a window of an hour, the self-test as long",
                  with([](auto& s) { s.window_s = 3599.0, s.took_s = 3700.0; }), false},
             Case{"a window of 1e-300 s", with([](auto& s) { s.window_s = 1e-300; }), false},
             Case{"a minimal window of 1e-300 s", with([](auto& s) { s.minimal_window_s = 1e-300; }), false},
             Case{"a decoder step of 1e-300 s", with([](auto& s) { s.token_s = 1e-300; }), false},
             Case{"a decoder step of a minute", with([](auto& s) { s.token_s = 60.0; }), false},
             Case{"the minimal model as slow as base", with([](auto& s) { s.minimal_window_s = s.window_s; }), false},
             Case{"the minimal model slower than base", with([](auto& s) { s.minimal_window_s = 2 * s.window_s; }), false},
         }) {
        // Without this, the message of an earlier refused case would still be found and would
        // count for a believed one.
        log.clear();
        cache.store(key, c.speed);
        EXPECT_EQ(cache.load(key).has_value(), c.believed) << c.what;
        // Both directions are checked: a refusal is logged, and a believed measurement leaves no
        // such message.
        EXPECT_EQ(log.has("holds times no real machine gives"), !c.believed) << c.what;
    }
}

TEST(ResourceAdvisorRules, WhenNoModelKeepsUpLiveTheAdviceSaysSoAndWhatToDo) {
    // Live recording's limit is half the audio's time: tiny at 0.7 keeps up with speech in
    // throughput, but leaves no margin for a busy moment.
    MachineFacts facts;
    facts.ram_gb = 23.5;
    facts.physical_cores = 2;
    facts.factors = {{"tiny", 0.48}, {"base", 1.2}, {"small", 3.6}};
    // tiny, the fastest model, is above live's limit of 0.5 at 0.695, so no larger model can meet
    // it either. For files it still passes with 0.48.
    facts.live_factors = {{"tiny", 0.695}, {"base", 1.7}, {"small", 5.1}};
    const auto advice = ResourceAdvisor::recommend(facts);
    EXPECT_EQ(advice.whisper, "tiny");
    // The field names the fastest model even when that one is too slow. Code that reads it must
    // therefore ask no_model_keeps_up_live as well before it recommends the model for live use.
    EXPECT_EQ(advice.whisper_live, "tiny");
    EXPECT_EQ(no_model_keeps_up_live(advice), 0.695);
    // 0.48 times 60 is 28.8, told as 29. The 0.695 appears as 0.69 here with two decimals and as
    // 0.7 in the Japanese warning with one.
    EXPECT_EQ(speed_summary(advice),
              "a 1-hour meeting takes about 29 minutes with tiny; live: no model keeps up (tiny needs 0.69x the "
              "audio's time, live needs at most 0.5x)");
    EXPECT_EQ(speed_summary_ja(advice), "1時間の会議の文字起こしは tiny で約29分。ライブ録音に追いつくモデルはありません");
    // The live screen says it whichever model is chosen, with what to do instead.
    for (const char* model : {"tiny", "small", "large-v3"}) {
        const auto warning = live_lag_warning(advice, model).value_or("");
        EXPECT_NE(warning.find("ライブ録音の文字起こしに追いつくモデルがありません（最も速い tiny でも話した時間の約0.7倍"),
                  std::string::npos)
            << model << warning;
        EXPECT_NE(warning.find("あとで「文字起こし」画面から録音ファイルを文字起こし"), std::string::npos) << warning;
    }
    EXPECT_NE(live_advice_when_nothing_keeps_up().find("transcribe the recording as a file afterwards"), std::string::npos);

    // At the limit it keeps up; without a measurement nothing is known.
    facts.live_factors["tiny"] = 0.5;
    // The limit is inclusive, so exactly 0.5 is enough and there is nothing to report.
    EXPECT_EQ(no_model_keeps_up_live(ResourceAdvisor::recommend(facts)), std::nullopt);
    // Both maps are emptied, since either one would count as a measurement. The answer nullopt
    // therefore also covers "not known", not only "a model keeps up".
    facts.factors.clear();
    facts.live_factors.clear();
    EXPECT_EQ(no_model_keeps_up_live(ResourceAdvisor::recommend(facts)), std::nullopt);
}

// Follows one protocol through its outcomes: the child prints progress as one number per line,
// writes its measurement to the path in its second argument, may end with a "busy" line, and
// reports failure through its exit code and stderr. The parent reads the result from the file, so
// output alone is not enough.
TEST_F(SetupEnv, TheSpeedSelfTestRunsInAChildThatKeepsItsMeasurementOrIsCancelled) {
    // A stand-in for the program's hidden command: it reports progress and keeps a measurement
    // made beforehand (the real self-test takes a minute on a busy machine); it answers a device
    // proof with no device.
    speech::EngineSpeed made;
    // These figures have to pass the cache's plausibility checks, or the copied file would be
    // refused: the minimal model is faster than base, and a live scale of 1.0 with one thread is
    // at the lower end of what is allowed.
    made.window_s = 0.4;
    made.token_s = 0.01;
    made.minimal_window_s = 0.05;
    made.minimal_token_s = 0.001;
    made.live_threads = 1;
    made.live_scale = 1.0;
    const auto staged = dir / "staged.json";
    const auto worker = [&](const std::string& speed_test) {
        // The device proof is answered and left first, so the part given by the test runs only for
        // the speed test. Each call of worker replaces the script, and the next child behaves
        // differently.
        speech::set_device_proof_program(test::write_fake_program(
            dir / "bin", "worker", "[ \"$1\" = __device-proof ] && { echo '{\"devices\": []}'; exit 0; }\n" + speed_test));
    };
    worker("echo 0.2; echo 0.6; mkdir -p \"$(dirname \"$2\")\"; cp '" + staged.string() + "' \"$2\"; echo 1");
    // Stored under this machine's own key, which is also what the child's result is loaded with. A
    // made-up key would make the copied file look like another machine's.
    EngineSpeedCache(staged).store(current_speed_test_key(), made);

    const EngineSpeedCache cache(dir / "local" / "speed.json");
    std::vector<double> progress;
    // The script creates the target folder itself and prints 1 only after the copy, so the file is
    // there when the last progress arrives.
    const auto measured = measure_engine_speed_in_child(cache, [&](double p) { progress.push_back(p); });
    EXPECT_EQ(measured.speed.window_s, 0.4);
    EXPECT_FALSE(measured.busy);
    EXPECT_EQ(progress, (std::vector<double>{0.2, 0.6, 1.0}));
    // The measurement must be in the cache's own file as well as in the returned value, because a
    // later start reads it from there.
    ASSERT_TRUE(cache.load(current_speed_test_key()));

    // A child whose run other work slowed says so, and whether it kept the earlier measurement.
    worker("echo 0.5; mkdir -p \"$(dirname \"$2\")\"; cp '" + staged.string() + "' \"$2\"; echo 'busy 3.50 kept'");
    // No progress callback is passed here, so it is optional. "busy 3.50 kept" is read as three
    // things: that other work ran, 3.5 cores of it, and that the earlier measurement stayed.
    const auto busy = measure_engine_speed_in_child(cache);
    EXPECT_TRUE(busy.busy);
    EXPECT_TRUE(busy.kept_earlier);
    EXPECT_DOUBLE_EQ(busy.busy_cores, 3.5);

    // Cancelled at its first progress: the child is ended (else this waits for its long sleep,
    // past the test's time limit) and nothing is kept.
    worker("echo 0.1; exec sleep 3600");
    // A file no earlier step has written, so its absence below proves that the cancelled run kept
    // nothing. The script replaces its shell with sleep through exec, so ending the child ends the
    // sleep as well.
    const EngineSpeedCache other(dir / "local" / "other.json");
    std::atomic<bool> cancel{false};
    // The flag is raised from within the progress callback, so the child is known to be running
    // when it is cancelled. Cancelling before the start would be a different case.
    EXPECT_THROW(measure_engine_speed_in_child(other, [&](double) { cancel = true; }, &cancel),
                 speech::TranscriptionCancelled);
    EXPECT_FALSE(fs::exists(other.file()));

    // A child that fails says why; one that keeps nothing is a failure too.
    worker("echo 'the engine has no CPU backend' >&2; exit 1");
    // Caught by hand because the whole message is compared: it carries the exit code and what the
    // child wrote to stderr.
    try {
        measure_engine_speed_in_child(other);
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "the speed test failed (exit code 1): the engine has no CPU backend");
    }
    worker("echo 1");
    // This child exits with 0 and reports full progress but writes no file. Success is judged by
    // the measurement, not by the exit code.
    EXPECT_THROW(measure_engine_speed_in_child(other), std::runtime_error);
}

TEST_F(SetupEnv, GraphicsMemoryCountsOnlyWithAGpuTheEngineCanUse) {
    // The test machine's speech engine has no GPU device: whatever the NVIDIA driver's tool says,
    // Whisper runs on the processor.
    for (const char* script : {"echo ' 8192, NVIDIA RTX'", "echo 'n/a, NVIDIA'", "exit 1"}) {
        // A good answer, one without a number and a tool that fails must all come to the same
        // result, since the engine's own devices decide before the driver's tool can add graphics
        // memory.
        fake_program("nvidia-smi", script);
        const auto match = ResourceAdvisor::get_best_match();
        EXPECT_EQ(match.vram, 0.0) << script;
        // Only the start of the tier is fixed. The model in its brackets depends on the memory of
        // the computer that runs the test, and so does the RAM figure, which is only required to
        // be above zero.
        EXPECT_EQ(match.tier.substr(0, 3), "CPU") << script;
        EXPECT_EQ(match.ollama, "gemma4:e2b");
        EXPECT_GT(match.ram, 0.0);
    }
    EXPECT_TRUE(log.has("no GPU device the speech engine can use"));
    EXPECT_TRUE(log.has("ResourceAdvisor: Detected specs -> RAM: "));
}

TEST(SetupHelperText, PullProgressAndChecksumLists) {
    // A megabyte is 1048576 bytes here, so these counts read as 250.0 and 500.0 and give a
    // fraction of 0.5.
    auto [told, fraction] = SetupHelper::describe_pull("gemma4:e2b", {"pulling abc", 250 * 1048576LL, 500 * 1048576LL});
    EXPECT_EQ(status_text(told), "Downloading gemma4:e2b: pulling abc (250.0/500.0 MB)");
    EXPECT_DOUBLE_EQ(fraction, 0.5);
    // Without sizes there is no division to make: the fraction is 0.0, and the text leaves out the
    // numbers and the model's name.
    std::tie(told, fraction) = SetupHelper::describe_pull("gemma4:e2b", {"verifying", std::nullopt, std::nullopt});
    EXPECT_EQ(status_text(told), "Ollama: verifying");
    EXPECT_EQ(fraction, 0.0);

    // Lists as the project publishes them today ("./" names) and as sha256sum writes them.
    const std::string hash(64, 'a');
    // The rows mix the forms a name can take: plain, with "./", with the "*" of binary mode, and
    // with both. The first hash is too short on purpose, and two archives differ only in their
    // extension, so a loose match on the name would return the wrong hash.
    const std::string list = "bbbb  other.tgz\n" + hash + "  ./ollama-linux-amd64.tar.zst\n" + std::string(64, 'C') +
                             " *win.zip\n" + std::string(64, 'd') + " *./ollama-linux-arm64.tar.zst\n" + std::string(64, 'e') +
                             "  ollama-linux-amd64.tgz\n";
    EXPECT_EQ(SetupHelper::checksum_for(list, "ollama-linux-amd64.tar.zst"), hash);
    EXPECT_EQ(SetupHelper::checksum_for(list, "ollama-linux-arm64.tar.zst"), std::string(64, 'd'));
    EXPECT_EQ(SetupHelper::checksum_for(list, "ollama-linux-amd64.tgz"), std::string(64, 'e'));
    // Listed in capitals and returned in lower case, so it can be compared directly with a digest
    // computed here.
    EXPECT_EQ(SetupHelper::checksum_for(list, "win.zip"), std::string(64, 'c'));
    EXPECT_EQ(SetupHelper::checksum_for(list, "other.tgz"), std::nullopt);  // not a SHA-256
    EXPECT_EQ(SetupHelper::checksum_for(list, "missing.tgz"), std::nullopt);
}

TEST_F(SetupEnv, TheReleaseFolderIsOneVariableAndTheArchiveIsTodaysName) {
    // Both file variables are cleared first because they take precedence, and a value from the
    // surrounding shell would hide what the folder variable does.
    test::ScopedEnv no_archive("KESMIRA_OLLAMA_ARCHIVE_URL", std::nullopt);
    test::ScopedEnv no_list("KESMIRA_OLLAMA_CHECKSUMS_URL", std::nullopt);
    {
        test::ScopedEnv folder("KESMIRA_OLLAMA_RELEASES_URL", std::nullopt);
        EXPECT_TRUE(SetupHelper::archive_url().starts_with("https://github.com/ollama/ollama/releases/latest/download/ollama-linux-"));
    }
    test::ScopedEnv folder("KESMIRA_OLLAMA_RELEASES_URL", "http://127.0.0.1:9/mirror");
    EXPECT_TRUE(SetupHelper::archive_url().starts_with("http://127.0.0.1:9/mirror/ollama-linux-"));
    // The ending fits both amd64 and arm64, so the test holds on either kind of machine.
    EXPECT_TRUE(SetupHelper::archive_url().ends_with("64.tar.zst"));
    // The checksum list comes from the same folder as the archive, so a mirror has to carry both.
    EXPECT_EQ(SetupHelper::checksums_url(), "http://127.0.0.1:9/mirror/sha256sum.txt");
    // The two file variables still win.
    test::ScopedEnv archive("KESMIRA_OLLAMA_ARCHIVE_URL", "http://127.0.0.1:9/a.tar.zst");
    EXPECT_EQ(SetupHelper::archive_url(), "http://127.0.0.1:9/a.tar.zst");
}

TEST_F(SetupEnv, ServerProbeAndModelListing) {
    test::FakeOllama server;
    test::ScopedEnv host("OLLAMA_HOST", server.url().substr(std::string("http://").size()));
    EXPECT_TRUE(SetupHelper::is_ollama_running());
    // Running and installed are separate questions: a server can answer although no program is on
    // PATH. Later tests rely on that difference.
    EXPECT_FALSE(SetupHelper::is_ollama_installed());
    // No program to ask: the server's own list answers.
    EXPECT_FALSE(SetupHelper::has_model("gemma4:e2b"));
    // The listed name is longer than the one asked for. Any quantisation of the wanted model
    // counts, so "gemma4:e2b-it-q8" satisfies "gemma4:e2b".
    server.tags = {{"models", {{{"name", "gemma4:e2b-it-q8"}, {"model", "gemma4:e2b-it-q8"}}}}};
    EXPECT_TRUE(SetupHelper::has_model("gemma4:e2b"));

    // The listing names q4 while the server still names q8; either would satisfy the question. The
    // doubled backslashes leave "\n" for printf to turn into line breaks.
    fake_program("ollama", "[ \"$1\" = list ] && printf 'NAME ID SIZE\\ngemma4:e2b-it-q4 1 2GB\\n'");
    EXPECT_TRUE(SetupHelper::is_ollama_installed());
    EXPECT_TRUE(SetupHelper::has_model("gemma4:e2b"));  // a substring of the listing
    EXPECT_FALSE(SetupHelper::has_model("llama3"));

    // The fake program would still list the model, yet the answer below is no, because without a
    // server that answers the listing does not count.
    test::ScopedEnv closed("OLLAMA_HOST", "127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_FALSE(SetupHelper::is_ollama_running());
    EXPECT_FALSE(SetupHelper::has_model("gemma4:e2b"));
}

TEST_F(SetupEnv, TheEngineIsWhereTheSettingsSayWhenTheyNameALocalAddress) {
    test::FakeOllama server;
    // SetupHelper is not handed this ConfigManager, so the address has to reach it through what is
    // stored at the default place. The fake secret store keeps the test away from the system's
    // own.
    auto configure = [](const std::string& url) {
        ConfigManager config(ConfigManager::Options{.secret_store = std::make_shared<test::FakeSecretStore>()});
        config.set_provider_config(PROVIDER_OLLAMA_LOCAL, {{"base_url", url}});
    };
    // Points at a closed port, so a server found after configure can only have come from the
    // settings.
    test::ScopedEnv host("OLLAMA_HOST", "127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_FALSE(SetupHelper::is_ollama_running());
    configure(server.url());
    EXPECT_EQ(SetupHelper::server_address(), (std::pair<std::string, int>{"127.0.0.1", std::stoi(server.url().substr(17))}));
    EXPECT_TRUE(SetupHelper::is_ollama_running());
    // Another machine is never probed: the settings are passed over for OLLAMA_HOST.
    configure("http://10.0.0.5:" + server.url().substr(17));
    // The port of the live server is kept in the foreign address. The answer is no because
    // OLLAMA_HOST, used instead, still names the closed port.
    EXPECT_FALSE(SetupHelper::is_ollama_running());
}

namespace {

// Release folders of our own making, shaped like the project's today: a zstd tar with "./"
// member names and a checksum list naming "./" files.
class OllamaInstall : public SetupEnv {
protected:
    // How the archive is answered.
    enum class Answer {
        Whole,
        CutOnce,                  // the first answer breaks off half-way; ranges are honoured after
        CutThenBrokenResume,      // ...and a range request gets the whole file under 206, no Content-Range
        CutThenGone,              // ...and every later request fails
        Missing,                  // 404
        Huge,                     // announces more bytes than any disk holds
    };

    // variant: "good", "climbing" (a member "../escaped"), "outside-link" (a link to /etc/passwd)
    std::string make_archive(const std::string& variant,
                             const std::string& program = "#!/bin/sh\necho fake ollama \"$@\"\n") {
        using Kind = test::TarMember::Kind;
        // A small copy of a real tree: a program that must stay executable, a library of 300,000
        // bytes and a relative link to it. The variants append their bad member at the end, so it
        // is met after sound ones and the cleanup of what was already unpacked is tested too.
        std::vector<test::TarMember> members = {
            {"./", "", 0755, Kind::Directory},
            {"./bin/", "", 0755, Kind::Directory},
            {"./bin/ollama", program, 0755},
            {"./lib/ollama/libggml.so.1.2", std::string(300000, 'L')},
            {"./lib/ollama/libggml.so.1", "", 0777, Kind::Symlink, "libggml.so.1.2"},
        };
        if (variant == "climbing") members.push_back({"../escaped", "out"});
        if (variant == "outside-link") members.push_back({"./lib/ollama/passwd", "", 0777, Kind::Symlink, "/etc/passwd"});
        const auto file = dir / ("ollama-" + variant + ".tar.zst");
        test::write_tar(file, members);
        return test::read_file(file);
    }
    void serve(const std::string& archive, const std::string& listed_hash, Answer answer = Answer::Whole) {
        // Handlers run on the server's threads, so what they read is changed under the lock.
        // Content providers run after their handler has returned and no longer hold it, so call
        // this only between downloads.
        std::lock_guard lock(mutex_);
        archive_ = archive;
        // The darwin line is a decoy with another hash. The real hash is given for both
        // architectures, so the same list works wherever the test runs.
        checksums_ = std::string(64, '1') + "  ./ollama-darwin.tgz\n" + listed_hash + "  ./ollama-linux-amd64.tar.zst\n" +
                     listed_hash + "  ./ollama-linux-arm64.tar.zst\n";
        answer_ = answer;
        // More than tidying: the handler recognises the first request by the length of this list,
        // so without the reset a second cut would not happen.
        ranges_.clear();
    }
    std::vector<std::string> ranges() {
        std::lock_guard lock(mutex_);
        return ranges_;
    }
    static std::string sha256(const std::string& data) {
        Sha256 digest;
        digest.update(data);
        return digest.hex();
    }
    // Everything our folder holds besides the logs: an install, or leftovers of a failed one.
    std::vector<std::string> local_entries() {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code, a folder that does not exist yet gives an empty list instead of an
        // exception. That is the expected state after a failure that left nothing.
        for (const auto& entry : fs::directory_iterator(dir / "local" / "Kesmira", ec)) {
            const auto name = entry.path().filename().string();
            // These folders come with running the program at all and say nothing about an install.
            if (name != "models" && name != "temp" && name != "logs") names.push_back(name);
        }
        return names;
    }

    void SetUp() override {
        auto& s = server_.server();
        s.Get(R"(/release/ollama-linux-(amd64|arm64)\.tar\.zst)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            // Empty when the client sent no Range header, so an empty entry in ranges_ means that
            // the whole file was asked for.
            const std::string range = req.get_header_value("Range");
            ranges_.push_back(range);
            const size_t half = archive_.size() / 2;
            if (answer_ == Answer::Missing) {
                res.status = 404;
                return;
            }
            if (answer_ == Answer::Huge) {
                // Announces 2 to the power of 60 bytes, so the client has to refuse by the length
                // alone. Should it read on, it gets pieces of at most 65536 bytes until it goes
                // away.
                res.set_content_provider(size_t{1} << 60, "application/zstd", [this](size_t, size_t, httplib::DataSink& sink) {
                    return sink.is_writable() && sink.write(archive_.data(), std::min<size_t>(archive_.size(), 65536));
                });
                return;
            }
            // The request was recorded just above, so a size of 1 marks the first one since serve.
            // Later requests fall through to the answers below.
            if (ranges_.size() == 1 && answer_ != Answer::Whole) {
                // Announces the whole length, then the connection drops half-way.
                res.set_content_provider(archive_.size(), "application/zstd",
                                         [this, half](size_t offset, size_t, httplib::DataSink& sink) {
                                             // The first call has offset 0 and sends half; the
                                             // next has offset half, and returning false drops the
                                             // connection. For 1000 bytes the client holds 500 of
                                             // an announced 1000.
                                             if (offset >= half) return false;
                                             sink.write(archive_.data(), half);
                                             return true;
                                         });
                return;
            }
            if (answer_ == Answer::CutThenGone) {
                res.status = 503;
                return;
            }
            // Applies only to requests with a range. When the client gives up on the resume and
            // asks again without one, it gets the plain answer at the end and can finish.
            if (answer_ == Answer::CutThenBrokenResume && !range.empty()) {
                res.set_chunked_content_provider("application/zstd", [this](size_t, httplib::DataSink& sink) {
                    sink.write(archive_.data(), archive_.size());
                    sink.done();
                    return true;
                });
                return;
            }
            res.set_content(archive_, "application/zstd");  // ranges answered with 206 by the server
        });
        s.Get("/release/sha256sum.txt", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            res.set_content(checksums_, "text/plain");
        });
    }

    test::HttpTestServer server_;
    std::mutex mutex_;
    std::string archive_, checksums_;
    Answer answer_ = Answer::Whole;
    std::vector<std::string> ranges_;
    test::ScopedEnv no_archive_url{"KESMIRA_OLLAMA_ARCHIVE_URL", std::nullopt};
    test::ScopedEnv no_checksums_url{"KESMIRA_OLLAMA_CHECKSUMS_URL", std::nullopt};
    // Uses server_ in its initialiser, so it has to be declared after it.
    test::ScopedEnv releases_url{"KESMIRA_OLLAMA_RELEASES_URL", server_.url() + "/release"};
};

}  // namespace

TEST_F(OllamaInstall, TodaysReleaseIsVerifiedAndInstalledWithItsProgramAndLinks) {
    const auto archive = make_archive("good");
    serve(archive, sha256(archive));
    // The callback overwrites both on each call, so they hold the last report, which must be the
    // complete archive.
    std::uint64_t last_received = 0, last_total = 0;
    ASSERT_TRUE(SetupHelper::install_ollama_remote([&](std::uint64_t received, std::uint64_t total) {
        last_received = received;
        last_total = total;
    }));
    EXPECT_EQ(last_received, archive.size());
    EXPECT_EQ(last_total, archive.size());
    const auto installed = llm::ollama_program::own_install_dir();
    EXPECT_TRUE(SetupHelper::is_ollama_installed());
    EXPECT_EQ(llm::ollama_program::executable(), installed / "bin" / "ollama");
    // The link keeps its relative target as written in the archive. An absolute one would break as
    // soon as the unpacked tree is moved.
    EXPECT_EQ(fs::read_symlink(installed / "lib/ollama/libggml.so.1"), "libggml.so.1.2");
    // Running the installed file proves that its mode survived unpacking, which comparing its
    // content would not show.
    const auto ran = platform::run_process({(installed / "bin" / "ollama").string(), "--version"});
    EXPECT_EQ(ran.stdout_text, "fake ollama --version\n");
    EXPECT_EQ(local_entries(), std::vector<std::string>{"ollama"});  // no download or staging left
}

TEST_F(OllamaInstall, ACutDownloadResumesOrRestartsCleanly) {
    const auto archive = make_archive("good");
    // The server stops after exactly this many bytes, so the resume must ask from there on: with
    // 1000 bytes, "bytes=500-".
    const std::string half = "bytes=" + std::to_string(archive.size() / 2) + "-";
    struct Case {
        Answer answer;
        std::vector<std::string> ranges;  // what the client asked for, answer by answer
    };
    for (const Case& c : {Case{Answer::CutOnce, {"", half}},
                          // A resume the server gets wrong is thrown away and the file fetched anew.
                          Case{Answer::CutThenBrokenResume, {"", half, ""}}}) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        // Removes the install of the case before, so its files cannot pass for this one's.
        fs::remove_all(dir / "local");
        serve(archive, sha256(archive), c.answer);
        std::uint64_t most = 0, last = 0;
        // The count may fall when a download starts over, so the highest value is kept beside the
        // last. A wrong resume added to the half already there would reach one and a half times
        // the size.
        const auto result = SetupHelper::install_ollama_remote([&](std::uint64_t received, std::uint64_t) {
            most = std::max(most, received);
            last = received;
        });
        ASSERT_TRUE(result) << result.detail;
        EXPECT_EQ(ranges(), c.ranges);
        EXPECT_EQ(most, archive.size());  // progress counts the whole archive, never more
        EXPECT_EQ(last, archive.size());
        EXPECT_EQ(local_entries(), std::vector<std::string>{"ollama"});
    }
}

TEST_F(OllamaInstall, ADownloadCutForGoodIsResumedByTheNextRun) {
    const auto archive = make_archive("good");
    serve(archive, sha256(archive), Answer::CutThenGone);
    // The first answer breaks off and the later ones are 503, so this run has to give up. It keeps
    // what it received, which the next run builds on.
    const auto first = SetupHelper::install_ollama_remote();
    EXPECT_EQ(first.problem, SetupHelper::InstallProblem::Unreachable);
    EXPECT_NE(first.detail.find("cut off"), std::string::npos) << first.detail;
    EXPECT_FALSE(SetupHelper::is_ollama_installed());
    const auto left = local_entries();
    // An assertion, because front() needs an entry.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.front().starts_with(".ollama-download-")) << left.front();

    // Clears the recorded requests as well, so the single range below is what the second run asked
    // for first.
    serve(archive, sha256(archive));
    ASSERT_TRUE(SetupHelper::install_ollama_remote());
    // Starting at half the size shows that the partial file of the failed run was used and not
    // fetched again.
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=" + std::to_string(archive.size() / 2) + "-"});
    EXPECT_EQ(local_entries(), std::vector<std::string>{"ollama"});

    // A partial download of an older release is of no use to the next one.
    test::write_file(dir / "local" / "Kesmira" / ".ollama-download-0123456789abcdef.part", "old");
    // Another program text gives another archive and another checksum. The request below therefore
    // has no range, the old part is gone afterwards, and the new release replaces the install that
    // is already there.
    const auto next = make_archive("good", "#!/bin/sh\necho newer\n");
    serve(next, sha256(next));
    ASSERT_TRUE(SetupHelper::install_ollama_remote());
    EXPECT_EQ(ranges(), std::vector<std::string>{""});
    EXPECT_EQ(local_entries(), std::vector<std::string>{"ollama"});
}

TEST_F(OllamaInstall, FailuresNameTheirCauseAndInstallNothing) {
    using Problem = SetupHelper::InstallProblem;
    struct Case {
        const char* what;
        std::string archive;
        std::string listed_hash;  // empty: the archive's own
        Answer answer;
        Problem problem;
        const char* status_says;  // part of what the user is told
    };
    const auto good = make_archive("good");
    // The two bad archives are listed with their true checksum, so they pass that check and are
    // refused for their members. In the first row it is the other way round: a good archive under
    // a wrong hash.
    const Case cases[] = {
        {"wrong checksum", good, std::string(64, '0'), Answer::Whole, Problem::ChecksumMismatch,
         "does not match its published checksum"},
        {"climbing member", make_archive("climbing"), "", Answer::Whole, Problem::BadArchive, "could not be installed"},
        {"link out of the tree", make_archive("outside-link"), "", Answer::Whole, Problem::BadArchive,
         "could not be installed"},
        {"archive missing from the release", good, "", Answer::Missing, Problem::NotPublished,
         "KESMIRA_OLLAMA_RELEASES_URL"},
        {"no room for it", good, "", Answer::Huge, Problem::DiskFull, "not enough free disk space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Serves each case afresh. Since a failure must leave nothing behind, the rows need no
        // cleaning up in between, and a leftover would show in the next check.
        serve(c.archive, c.listed_hash.empty() ? sha256(c.archive) : c.listed_hash, c.answer);
        const auto result = SetupHelper::install_ollama_remote();
        EXPECT_EQ(result.problem, c.problem) << result.detail;
        // Follows the path to the user: the result becomes a status, and the status becomes the
        // text.
        const auto told = status_text(install_failure_status(result));
        EXPECT_NE(told.find(c.status_says), std::string::npos) << told;
        EXPECT_FALSE(SetupHelper::is_ollama_installed());
        // The part after << is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(local_entries().empty()) << local_entries().front();
        EXPECT_FALSE(fs::exists(dir / "local" / "escaped"));
    }
    EXPECT_TRUE(log.has("Ollama installation failed: the archive's SHA-256"));

    // A release folder nobody answers at.
    test::ScopedEnv nowhere("KESMIRA_OLLAMA_RELEASES_URL", "http://127.0.0.1:" + std::to_string(closed_port()) + "/release");
    // Nobody accepts the connection, unlike the 404 above. Both leave nothing installed, but this
    // one is Unreachable and also carries the kind of connection failure for the window.
    const auto result = SetupHelper::install_ollama_remote();
    EXPECT_EQ(result.problem, Problem::Unreachable);
    // The window names the kind; the English keeps curl's words.
    EXPECT_EQ(result.failure, FailureKind::Refused) << result.detail;
    const auto told = install_failure_status(result);
    EXPECT_EQ(told.failure, FailureKind::Refused);
    EXPECT_NE(status_text(told).find("could not be downloaded"), std::string::npos);
    EXPECT_NE(status_text(told).find("internet connection"), std::string::npos);
    EXPECT_NE(status_text(told).find(result.detail), std::string::npos);
}

namespace {

// Supplies a SetupManager whose slow or machine-dependent parts are replaced: waiting for the
// server, the recommended model and the speed test. The status texts are collected for the tests
// to search. What the server and the `ollama` program answer is set by each test.
class Manager : public SetupEnv {
protected:
    // The default asks once and does not wait, which suits tests whose server is already up. Tests
    // that start a server pass their own.
    std::unique_ptr<SetupManager> make(std::function<bool(std::chrono::milliseconds)> wait_for_server = [](auto) {
        return SetupHelper::is_ollama_running();
    }) {
        // The callbacks refer to this fixture, so a manager must not outlive it.
        return std::make_unique<SetupManager>(SetupManager::Options{
            .bus = &bus,
            .wait_for_server = std::move(wait_for_server),
            .recommend_model = [] { return std::string("gemma4:e2b"); },
            .speed_measured = [this] { return speed_known.load(); },
            .measure_speed = [this](const std::function<void(double)>& progress, const std::atomic<bool>*) {
                // The order matters: progress is reported before a failure, and speed_known is set
                // only after success. A failed measurement therefore leaves the machine
                // unmeasured.
                ++measurements;
                progress(0.5);
                if (!measure_error.empty()) throw std::runtime_error(measure_error);
                speed_known = true;
                return make_status(StatusCode::SpeedMeasured)
                    .with("minutes", "40")
                    .with("file_model", "small")
                    .with("live_model", "base");
            }});
    }
    // True by default, so tests about the server and the model are not held up by a measurement.
    // Atomic, because the setup thread reads and sets it.
    std::atomic<bool> speed_known{true};
    std::atomic<int> measurements{0};
    std::string measure_error;
    void listing(const std::string& models) {
        // serve_body is copied into the script at this moment, so a test has to set it before it
        // calls listing. Another call rewrites the program with a new list.
        fake_program("ollama", "case \"$1\" in list) printf 'NAME\\n" + models + "\\n';; serve) " + serve_body + ";; esac");
    }
    std::string serve_body = "exit 0";
    std::vector<std::string> statuses;
    std::mutex statuses_mutex;
    std::function<void(const StatusReport&)> on_status = [this](const StatusReport& s) {
        // Statuses can arrive from the setup thread while the test looks for one, so both sides
        // take the lock.
        std::lock_guard lock(statuses_mutex);
        statuses.push_back(status_text(s));
    };
    bool saw(const std::string& text) {
        std::lock_guard lock(statuses_mutex);
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    }
    bool saw_part(const std::string& text) {
        std::lock_guard lock(statuses_mutex);
        return std::any_of(statuses.begin(), statuses.end(), [&](const auto& s) { return s.find(text) != std::string::npos; });
    }
    // Declared before bus, which is constructed from it.
    EventBus registry;
    AppEventBus bus{registry};
};

}  // namespace

TEST_F(Manager, EverythingPresentCompletesAtOnceWithoutAThread) {
    test::FakeOllama server;
    test::ScopedEnv host("OLLAMA_HOST", server.url().substr(7));
    listing("gemma4:e2b");
    auto manager = make();
    bool completed = false;
    // There is deliberately no wait(): a plain bool is enough because, with nothing to do, the
    // callback runs before this call returns.
    manager->start_background_setup(on_status, [&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_FALSE(manager->is_working());
    EXPECT_TRUE(manager->is_fully_ready());
}

TEST_F(Manager, ARunningServerWithoutAProgramIsTheEngineAndNothingIsInstalled) {
    // A system service or a container: it answers, but no `ollama` is on PATH.
    test::FakeOllama server;
    test::ScopedEnv host("OLLAMA_HOST", server.url().substr(7));
    test::HttpTestServer releases;
    std::atomic<int> release_requests{0};
    // Counts anything asked of the release folder, so the zero below proves that no download was
    // even tried.
    releases.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
        ++release_requests;
        res.status = 404;
    });
    test::ScopedEnv folder("KESMIRA_OLLAMA_RELEASES_URL", releases.url());
    // The rest means nothing if the machine has the program in a system folder, so the test stops
    // here in that case.
    ASSERT_FALSE(SetupHelper::is_ollama_installed());

    server.tags = {{"models", {{{"model", "gemma4:e2b"}, {"size", 7}}}}};
    bool completed = false;
    auto manager = make();
    manager->start_background_setup(on_status, [&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_FALSE(manager->is_working());

    // Without the model: pulled from that server; no runtime installed or started beside it.
    server.tags = {{"models", nlohmann::json::array()}};
    // One line that reports success ends the pull at once.
    server.pull_stream = R"({"status":"success"})" "\n";
    // The server already answers, so being asked to wait for one would mean that a second was
    // started.
    auto second = make([](auto) -> bool { ADD_FAILURE() << "nothing was started to wait for"; return false; });
    second->start_background_setup(on_status, [] {});
    second->wait();
    EXPECT_TRUE(second->is_fully_ready());
    EXPECT_EQ(server.count("/api/pull"), 1u);
    EXPECT_EQ(release_requests, 0);
    EXPECT_FALSE(saw("AI Engine missing. Installing Ollama (Remote)..."));
    EXPECT_FALSE(saw_part("Preparing to install"));
}

TEST_F(Manager, ASleepingServerIsWokenAndAMissingModelPulledWithProgress) {
    // The fake `ollama serve` starts a real listener on the port OLLAMA_HOST names.
    const int port = closed_port();
    test::ScopedEnv host("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port));
    const auto pid_file = dir / "server.pid";
    // The listener runs in the background and its process number goes to a file, so the test can
    // end it; timeout ends it after 300 seconds if the test dies first. The variable must be set
    // before listing, which puts it into the script.
    serve_body = "/usr/bin/timeout 300 /usr/bin/python3 -m http.server " + std::to_string(port) +
                 " --bind 127.0.0.1 & echo $! > " + pid_file.string();
    listing("gemma4:e2b");
    // Waits until the port accepts a connection. The listener needs a moment to start, and a
    // single probe could come too early.
    auto manager = make([&](std::chrono::milliseconds) {
        return test::wait_until([&] { return platform::tcp_connects("127.0.0.1", port, std::chrono::milliseconds(200)); });
    });
    std::atomic<bool> completed{false};
    manager->start_background_setup(on_status, [&] { completed = true; });
    manager->wait();
    EXPECT_TRUE(completed);
    EXPECT_TRUE(saw("AI Engine is sleeping. Waking up..."));
    EXPECT_TRUE(manager->is_fully_ready());
    EXPECT_FALSE(manager->is_working());
    // The number is that of timeout, which passes the signal on to the listener. An empty file
    // means that nothing was started.
    if (const auto pid = test::read_file(pid_file); !pid.empty()) ::kill(std::stoi(pid), SIGTERM);

    // A running server without the model: a streamed pull, its fractions on the bus.
    test::FakeOllama server;
    test::ScopedEnv real_host("OLLAMA_HOST", server.url().substr(7));
    listing("llama3:8b");
    // 262144000 and 524288000 bytes are 250 and 500 MB, the fraction 0.5. The success line has no
    // sizes.
    server.pull_stream = R"({"status":"pulling","completed":262144000,"total":524288000})" "\n" R"({"status":"success"})" "\n";
    std::vector<double> fractions;
    auto progress = bus.on_progress([&](double f) { fractions.push_back(f); });
    auto second = make();
    second->start_background_setup(on_status, [] {});
    second->wait();
    EXPECT_TRUE(saw("Downloading gemma4:e2b: pulling (250.0/500.0 MB)"));
    // The final 0.0 comes from the line without sizes, so progress ends at zero and not at one.
    // The list is read only after wait(), when nothing adds to it any more.
    EXPECT_EQ(fractions, (std::vector<double>{0.5, 0.0}));
    EXPECT_TRUE(second->is_fully_ready());
}

TEST_F(Manager, AServerThatWillNotStartIsNamedWithItsOwnWords) {
    test::ScopedEnv host("OLLAMA_HOST", "127.0.0.1:" + std::to_string(closed_port()));
    // The fake server complains on stderr and exits at once, so its words have to be found in the
    // log file its output goes to.
    serve_body = "echo 'Error: listen tcp 127.0.0.1:11434: bind: address already in use' >&2; exit 1";
    listing("gemma4:e2b");
    const auto log_file = SetupHelper::server_log();
    fs::create_directories(log_file.parent_path());
    // Text from before this start, which must not be quoted as this server's reason.
    test::write_file(log_file, "an older run's last words\n");
    // Returning false at once could come before the script has written its line. Waiting for the
    // words fixes the order.
    auto manager = make([&](std::chrono::milliseconds) {
        // The server has had its say and gone.
        test::wait_until([&] { return test::read_file(log_file).find("address already in use") != std::string::npos; });
        return false;
    });
    manager->start_background_setup(on_status, [] { ADD_FAILURE() << "completed without a server"; });
    manager->wait();
    EXPECT_FALSE(manager->is_fully_ready());
    // Only the part before the port is compared, since the port differs from run to run.
    EXPECT_TRUE(saw_part("AI Engine could not be started: the server did not answer at 127.0.0.1:"));
    EXPECT_TRUE(saw_part("(it said: \"Error: listen tcp 127.0.0.1:11434: bind: address already in use\")"));
    EXPECT_TRUE(saw_part(log_file.string()));
    EXPECT_FALSE(saw_part("older run"));
    EXPECT_FALSE(saw_part("Failed to pull"));  // nothing is attempted against a server that is not there
}

TEST_F(Manager, AFailedPullEndsTheThreadWithItsReasonAndTheNextStartChecksAgain) {
    test::FakeOllama server;
    test::ScopedEnv host("OLLAMA_HOST", server.url().substr(7));
    listing("llama3:8b");
    // The refusal comes as a line within the stream, so it has to be recognised by its content.
    server.pull_stream = R"({"error":"pull model manifest: file does not exist"})" "\n";
    auto manager = make();
    manager->start_background_setup(on_status, [] {});
    manager->wait();
    EXPECT_TRUE(saw_part("Failed to pull AI model: gemma4:e2b (pull model manifest: file does not exist)"));
    EXPECT_FALSE(manager->is_fully_ready());
    EXPECT_FALSE(manager->is_working());

    // The same manager is used again: the failure must not be remembered, and the new listing is
    // enough for it to complete on the calling thread.
    listing("gemma4:e2b");
    bool completed = false;
    manager->start_background_setup(on_status, [&] { completed = true; });
    EXPECT_TRUE(completed);
}

namespace {

// Records what the controller last set, without a lock; the tests read it once the controller's
// work is over.
struct FakeSelector : SelectorControl {
    std::string current;
    std::vector<std::string> options;
    bool enabled = true;
    std::string value() const override { return current; }
    void set_value(const std::string& v) override { current = v; }
    void set_options(const std::vector<std::string>& o) override { options = o; }
    void set_enabled(bool e) override { enabled = e; }
};

struct FakeStatus : StatusControl {
    // Downloads write from their own thread.
    mutable std::mutex mutex;
    std::string text;
    // Keeps each text shown, while text holds only the latest.
    std::vector<std::string> texts;
    StatusColor color = StatusColor::Default;
    int refreshes = 0;
    void show(const std::string& t, StatusColor c) override {
        std::lock_guard lock(mutex);
        text = t;
        texts.push_back(t);
        color = c;
    }
    bool on_page() const override { return true; }
    void refresh_page() override {
        std::lock_guard lock(mutex);
        ++refreshes;
    }
    // For reading while a download is still running. The tests read the fields directly only after
    // the work has ended.
    std::string current() const {
        std::lock_guard lock(mutex);
        return text;
    }
};

class LocalSmart : public ::testing::Test {
protected:
    std::unique_ptr<LocalSmartController> make(std::vector<std::string> installed,
                                               std::function<void(const std::string&)> pull = [](const std::string&) {}) {
        // The list is shared by the two callbacks below, so a model that was pulled appears in the
        // next listing, as with a real server.
        installed_ = std::move(installed);
        return std::make_unique<LocalSmartController>(
            config, LocalSmartController::Options{
                        .recommend = [] { return Recommendation{"CPU (base)", "base", "base", "gemma4:e2b", 10.0, 0.0}; },
                        .list_local_models = [this] { return installed_; },
                        .pull = [this, pull](const std::string& model, const auto&, const auto&) {
                            // Comes before the model is added: when it throws, the model stays
                            // absent.
                            pull(model);
                            installed_.push_back(model);
                        }});
    }
    test::TempDir dir;
    test::LogCapture log;
    // The configuration lives in the temporary folder, so dir has to be declared before it.
    ConfigManager config{ConfigManager::Options{.config_path = dir / "config.json",
                                                .secret_store = std::make_shared<test::FakeSecretStore>()}};
    std::vector<std::string> installed_;
    std::shared_ptr<FakeSelector> provider = std::make_shared<FakeSelector>();
    std::shared_ptr<FakeSelector> model = std::make_shared<FakeSelector>();
    std::shared_ptr<FakeSelector> whisper = std::make_shared<FakeSelector>();
    std::shared_ptr<FakeStatus> status = std::make_shared<FakeStatus>();
};

}  // namespace

TEST_F(LocalSmart, AnInstalledModelOfTheFamilyIsUsedAndEverythingLocks) {
    config.set_active_provider("gemini_api");
    // The recommended gemma4:e2b is not in the list, but gemma4:latest has the same name before
    // the colon. It is taken as it is, and no download starts.
    auto controller = make({"gemma4:latest", "llama3:8b"});
    // With nothing to download the work is done on this thread, so the results can be read
    // straight away. The provider was set to another one before to make the change visible.
    controller->apply_optimization(provider, model, status, whisper);
    EXPECT_EQ(model->current, "gemma4:latest");
    EXPECT_EQ(model->options, (std::vector<std::string>{"gemma4:latest", "llama3:8b"}));
    EXPECT_EQ(status->text, "Local Smart: CPU (base) 構成 (既存 gemma4:latest) を適用");
    EXPECT_EQ(provider->current, "ollama_local");
    EXPECT_EQ(whisper->current, "base");
    // Locked while the automatic choice is in force, so that a manual change cannot contradict it.
    for (const auto& s : {provider, model, whisper}) EXPECT_FALSE(s->enabled);
    // The choice must reach the stored settings too; the selectors alone would lose it with the
    // screen.
    EXPECT_EQ(config.get_active_provider(), "ollama_local");
    EXPECT_EQ(config.get_whisper_model(), "base");
    EXPECT_EQ(config.get_last_model("ollama_local"), "gemma4:latest");

    // Off again: unlocked, grey, the choices kept; no provider selector means no reload.
    bool refreshed = false;
    // Both the provider and the Whisper selector are missing here, so null has to be accepted for
    // either.
    controller->restore_manual_mode(nullptr, model, status, nullptr, [&](const std::string&) { refreshed = true; });
    EXPECT_TRUE(model->enabled);
    EXPECT_EQ(status->text, "マニュアル設定モードに戻りました。");
    EXPECT_EQ(status->color, StatusColor::Grey);
    EXPECT_FALSE(refreshed);
    EXPECT_EQ(model->current, "gemma4:latest");
}

TEST_F(LocalSmart, NoModelOfTheFamilyIsDownloadedThenSelected) {
    auto controller = make({});
    // The Whisper model must be stored even though no selector can show it, which the check on the
    // configuration below confirms.
    controller->apply_optimization(nullptr, model, status);  // a screen without provider and Whisper selectors
    controller->wait();
    EXPECT_EQ(model->current, "gemma4:e2b");
    EXPECT_EQ(status->text, "Local Smart: CPU (base) 構成の準備が完了しました");
    EXPECT_EQ(status->color, StatusColor::Green);
    EXPECT_EQ(config.get_active_provider(), "ollama_local");
    EXPECT_EQ(config.get_whisper_model(), "base");
    EXPECT_EQ(config.get_last_model("ollama_local"), "gemma4:e2b");
    EXPECT_TRUE(log.has("LocalSmart: Successfully pulled and applied gemma4:e2b"));
}

TEST_F(LocalSmart, AFailedDownloadSaysWhatToDo) {
    struct Case {
        const char* error;
        const char* shown;
    };
    // A message about failing to connect is turned into advice to start the application. Another
    // error, such as "disk full", is quoted behind a general sentence.
    for (const Case& c : {Case{"Failed to connect to Ollama at http://127.0.0.1:11434", "⚠️ Ollamaが起動していません。Ollamaアプリを起動してください。"},
                          Case{"disk full", "⚠️ モデルの取得に失敗しました: disk full"}}) {
        // The callback refers to the row of this round, so wait() has to finish before the loop
        // moves on.
        auto controller = make({}, [&](const std::string&) { throw std::runtime_error(c.error); });
        controller->apply_optimization(provider, model, status);
        controller->wait();
        EXPECT_EQ(status->text, c.shown);
        EXPECT_EQ(status->color, StatusColor::Red);
        EXPECT_FALSE(model->enabled);  // stays locked
    }
}

TEST_F(LocalSmart, ADownloadShowsItsProgressAndClosingTheScreenCancelsIt) {
    // A server whose download goes on for a long while unless the client goes away.
    test::HttpTestServer server;
    std::mutex mutex;
    std::condition_variable changed;
    bool test_over = false;
    server.server().Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
            // Each step reports one more of 400 MB, every 100 ms. The 200 steps take about 20
            // seconds and reach only half, so the download is surely unfinished when the screen
            // closes.
            for (int step = 1; step <= 200; ++step) {
                const auto line = nlohmann::json({{"status", "pulling 1a2b"}, {"completed", step * 1048576LL}, {"total", 400 * 1048576LL}}).dump() + "\n";
                // Writing fails once the client has closed the connection, which ends the loop
                // early.
                if (!sink.write(line.data(), line.size())) return false;  // the client has gone
                std::unique_lock lock(mutex);
                // Sleeps, but wakes as soon as the test is over, so the server can be stopped
                // without sitting out the remaining steps.
                if (changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return test_over; })) break;
            }
            const std::string done = R"({"status":"success"})" "\n";
            sink.write(done.data(), done.size());
            sink.done();
            return true;
        });
    });
    test::ScopedEnv host("OLLAMA_HOST", server.url().substr(7));
    // No pull callback is given, so the controller downloads by itself from the server OLLAMA_HOST
    // names. The empty list forces it to.
    auto controller = std::make_unique<LocalSmartController>(
        config, LocalSmartController::Options{
                    .recommend = [] { return Recommendation{"CPU (base)", "base", "base", "gemma4:e2b", 10.0, 0.0}; },
                    .list_local_models = [] { return std::vector<std::string>{}; }});
    controller->apply_optimization(provider, model, status);
    // Closing makes sense only in the middle of a download, so this waits for the first text with
    // sizes.
    ASSERT_TRUE(test::wait_until([&] { return status->current().find(" MB (") != std::string::npos; }));
    EXPECT_TRUE(status->current().starts_with("推奨モデル gemma4:e2b を構成中... (初回のみ) ")) << status->current();
    EXPECT_NE(status->current().find("/400.0 MB ("), std::string::npos) << status->current();
    EXPECT_EQ(status->color, StatusColor::Blue);

    controller.reset();  // the screen goes; the download must not be waited out
    {
        // Released only after the controller is gone. Done earlier, the server could finish by
        // itself and hide a controller that waits instead of cancelling.
        std::lock_guard lock(mutex);
        test_over = true;
    }
    changed.notify_all();
    EXPECT_FALSE(status->current().ends_with("構成の準備が完了しました"));
    EXPECT_NE(status->color, StatusColor::Red);  // a cancelled download is no failure to show
    EXPECT_FALSE(log.has("LocalSmart: Successfully pulled and applied"));
    EXPECT_TRUE(log.has("LocalSmart: Pull of 'gemma4:e2b' cancelled"));
}

TEST_F(Manager, AnUnmeasuredMachineIsMeasuredOnTheSetupThreadWithProgressThenReady) {
    test::FakeOllama server;
    test::ScopedEnv host("OLLAMA_HOST", server.url().substr(7));
    listing("gemma4:e2b");
    server.tags = {{"models", {{{"model", "gemma4:e2b"}, {"size", 7}}}}};
    std::vector<double> fractions;
    std::mutex fractions_mutex;
    auto progress = bus.on_progress([&](double p) {
        std::lock_guard lock(fractions_mutex);
        fractions.push_back(p);
    });
    // Server and model are present, so the missing measurement alone is what sends this start to
    // the setup thread.
    speed_known = false;
    std::atomic<bool> completed{false};
    auto manager = make();
    manager->start_background_setup(on_status, [&] { completed = true; });
    manager->wait();
    EXPECT_TRUE(completed);
    EXPECT_EQ(measurements.load(), 1);
    EXPECT_TRUE(saw("Measuring the speech engine's speed on this computer..."));
    EXPECT_TRUE(saw("Measuring the speech engine's speed (about 15 s, 50%)"));
    EXPECT_TRUE(saw("Speech speed measured: a 1-hour meeting takes about 40 minutes with small; live: base"));
    {
        std::lock_guard lock(fractions_mutex);
        // Searched for and not compared as a list, because other steps may report fractions of
        // their own.
        EXPECT_NE(std::find(fractions.begin(), fractions.end(), 0.5), fractions.end());
    }
    // Measured now: the next start is ready at once and measures nothing.
    bool again = false;
    // The fake measurement set speed_known, so this new manager completes within the call. It is a
    // temporary and gone at the end of the statement.
    make()->start_background_setup(on_status, [&] { again = true; });
    EXPECT_TRUE(again);
    EXPECT_EQ(measurements.load(), 1);
}

TEST_F(Manager, AFailedSelfTestIsToldAndTheSetupGoesOn) {
    test::FakeOllama server;
    test::ScopedEnv host("OLLAMA_HOST", server.url().substr(7));
    listing("gemma4:e2b");
    server.tags = {{"models", {{{"model", "gemma4:e2b"}, {"size", 7}}}}};
    speed_known = false;
    // Makes the fake throw after its first progress, and speed_known stays false. Setup must still
    // complete, because the number of cores can stand in for the missing figures.
    measure_error = "the CPU backend did not load";
    std::atomic<bool> completed{false};
    auto manager = make();
    manager->start_background_setup(on_status, [&] { completed = true; });
    manager->wait();
    EXPECT_TRUE(completed);
    EXPECT_TRUE(manager->is_fully_ready());
    EXPECT_TRUE(saw_part("could not be measured (the CPU backend did not load); Whisper models are advised by the number of cores"));
}

TEST(ResourceAdvice, ImportedModelsGetTheFactorOfTheirShape) {
    test::TempDir dir;
    const auto cache = dir / "whisper cache";
    fs::create_directories(cache / "imported");
    // Only the header counts: magic, vocabulary, then audio and text context, state, heads, layers.
    auto header_only = [&](const std::string& name, std::vector<std::int32_t> values) {
        std::string bytes;
        // Appends the four bytes of each number as they lie in memory, so the header has the byte
        // order of this machine.
        for (auto v : values) bytes.append(reinterpret_cast<const char*>(&v), 4);
        test::write_file(cache / "imported" / (name + ".bin"), bytes);
    };
    const std::int32_t magic = 0x67676d6c;
    // With 32 audio and 4 text layers this has the shape of large-v3-turbo, whatever its name. The
    // next one has base's 6 and 6.
    header_only("kotoba-like", {magic, 51866, 1500, 1280, 20, 32, 448, 1280, 20, 4, 128, 7});
    header_only("base-like", {magic, 51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1});
    // A wrong magic number and far too few values: such a file is left out of the result and must
    // not spoil the others.
    header_only("broken", {0x1234, 1, 2});
    const speech::EngineSpeed speed{0.41, 0.012, 0.05, 0.002, 2, "CPU haswell", 7.5, 1, 1.3};
    const auto factors = predicted_factors(speed, cache);
    // Checked first, because at() below throws for a missing name.
    ASSERT_TRUE(factors.count("kotoba-like") && factors.count("base-like"));
    EXPECT_DOUBLE_EQ(factors.at("kotoba-like"), factors.at("large-v3-turbo"));
    EXPECT_DOUBLE_EQ(factors.at("base-like"), factors.at("base"));
    EXPECT_EQ(factors.count("broken"), 0u);
    // The live factor is the file factor times the measured live scale, 1.3 here, for imported
    // models as for the known sizes.
    EXPECT_DOUBLE_EQ(predicted_live_factors(speed, cache).at("base-like"), factors.at("base") * 1.3);
    EXPECT_EQ(predicted_factors(speed).count("base-like"), 0u);  // no cache given: the sizes alone
}
