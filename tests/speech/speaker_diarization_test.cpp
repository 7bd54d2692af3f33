/*
 * Exercises SpeakerDiarization with its real worker process: the test binary starts itself again
 * through /proc/self/exe, and an environment variable names the helper it should run instead of
 * the tests. Synthetic tones play the voices, and small test models are written into the models
 * folder when a test wants them. Crashes, missing models and malformed answers all have to reach
 * the caller as std::runtime_error while the calling process lives on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <numbers>

#include "speech/model_manager.h"
#include "speech/speaker_diarization.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::speech;
namespace fs = std::filesystem;

namespace {

// Registered while static objects are set up, before main runs, so the name is known when the
// binary starts again as a worker.
const test::HelperRegistration worker("diarize-worker", [](const std::string&) { return run_diarization_worker(); });
// A worker that dies by a signal once it is given audio (the probe without audio passes).
const test::HelperRegistration dying_worker("diarize-dies-on-audio", [](const std::string&) {
    std::string header;
    // Only the header line is read. It is text ending in a newline and states how many samples
    // follow.
    for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) header.push_back(static_cast<char>(c));
    // A count without leading zeros contains this text only when it is exactly 0; "samples":192000
    // does not match.
    if (header.find("\"samples\":0") != std::string::npos) {
        std::fputs("{\"turns\":[]}", stdout);
        return 0;
    }
    // SIGKILL cannot be caught or ignored, so the process ends here without an answer and the
    // return below is not reached.
    std::raise(SIGKILL);
    return 0;
});

std::vector<float> tone(double frequency_hz, double seconds, float amplitude = 0.5f) {
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < samples.size(); ++i) {
        // A sine sampled at 16 kHz: at 180 Hz one period takes about 89 samples, at 700 Hz about
        // 23.
        samples[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) / 16000.0));
    }
    return samples;
}

// Joins the parts without a gap, so three 10 s tones change exactly at samples 160000 and 320000.
std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

class Diarization : public ::testing::Test {
protected:
    // The options keep a pointer to the fixture's models, so the diarizer must not outlive the
    // test.
    std::unique_ptr<SpeakerDiarization> make(const std::string& helper = "diarize-worker") {
        return std::make_unique<SpeakerDiarization>(SpeakerDiarization::Options{
            .models = &models,
            .worker_command = {"/proc/self/exe"},
            .worker_environment = {{"KESMIRA_TEST_HELPER", helper}},
        });
    }

    test::TempDir dir;
    test::LogCapture log;
    // Downloads go nowhere: a closed port.
    test::ScopedEnv releases{"KESMIRA_MODEL_RELEASES_URL", "http://127.0.0.1:9/releases"};
    // registry and dir are declared before models, which is built from both.
    ModelRegistry registry;
    ModelManager models{dir / "models", &registry};
};

}  // namespace

TEST_F(Diarization, TwoTonesGiveTwoSpeakersWithTheirBoundariesOneGivesOneSilenceNone) {
    test::write_diarization_models(models.base_dir());
    auto diarizer = make();

    const auto turns = diarizer->process_samples(joined({tone(180, 10), tone(700, 10), tone(180, 10)}), "A-B-A");
    ASSERT_EQ(turns.size(), 3u);
    // Speaker numbers are compared with each other and not with fixed values: the first tone must
    // be recognised when it returns after the second.
    EXPECT_EQ(turns[0].speaker, turns[2].speaker);
    EXPECT_NE(turns[0].speaker, turns[1].speaker);
    const double bounds[][2] = {{0, 10}, {10, 20}, {20, 30}};
    for (size_t i = 0; i < turns.size(); ++i) {
        EXPECT_NEAR(turns[i].start, bounds[i][0], 0.1) << i;
        EXPECT_NEAR(turns[i].end, bounds[i][1], 0.1) << i;
        // Rounding again must change nothing: 9.98 stays 9.98, while 9.984 would fail.
        EXPECT_EQ(turns[i].start, std::round(turns[i].start * 100) / 100);  // two decimals
        EXPECT_TRUE(turns[i].text.empty());
    }
    EXPECT_TRUE(log.has("Diarization complete: 3 segments, speakers: 2"));

    const auto one = diarizer->process_samples(tone(180, 20), "one voice");
    ASSERT_FALSE(one.empty());
    // One voice may come back as several turns, as long as they all carry speaker 0.
    for (const auto& turn : one) EXPECT_EQ(turn.speaker, 0);
    EXPECT_TRUE(log.has("speakers: 1"));

    EXPECT_TRUE(diarizer->process_samples(std::vector<float>(30 * 16000, 0.0f), "silence").empty());
    EXPECT_TRUE(log.has("Diarization complete: 0 segments, speakers: 0"));
}

TEST_F(Diarization, MissingModelsFailWithTheirTextAndTheNextCallTriesAgain) {
    auto diarizer = make();
    EXPECT_FALSE(diarizer->initialize());
    // The download cannot connect.
    EXPECT_TRUE(diarizer->init_error().value_or("").starts_with("モデルの準備に失敗: cannot connect to http://127.0.0.1:9/"))
        << diarizer->init_error().value_or("");
    try {
        diarizer->process_samples(tone(180, 1), "x");
        // FAIL returns from the test and throws nothing, so the handler below cannot swallow it.
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), *diarizer->init_error());
    }

    // A failed start must not be remembered: with the models now in place, the same object has to
    // succeed.
    test::write_diarization_models(models.base_dir());
    EXPECT_TRUE(diarizer->initialize());
    EXPECT_TRUE(diarizer->is_initialized());
    // Emptied so that the check below sees only what the next call logs.
    log.clear();
    EXPECT_TRUE(diarizer->initialize());  // once ready, nothing is asked of the model manager
    EXPECT_FALSE(log.has("already exists"));
}

TEST_F(Diarization, ModelsThatTakeTheLibraryDownOnlyEndTheWorker) {
    struct Case {
        const char* variant;
        const char* what;  // how the worker ended
    };
    for (const Case& c : {Case{"no-num-classes", "exit code 255"}, Case{"no-framework", "SIGSEGV"}}) {
        SCOPED_TRACE(c.variant);
        // A fresh folder for each variant, so the files of one cannot serve the other.
        test::TempDir models_dir;
        ModelManager broken_models{models_dir.path(), &registry};
        test::write_diarization_models(broken_models.base_dir(), c.variant);
        SpeakerDiarization diarizer({.models = &broken_models,
                                     .worker_command = {"/proc/self/exe"},
                                     .worker_environment = {{"KESMIRA_TEST_HELPER", "diarize-worker"}}});
        // One breaks the build of the diarizer, the other its first use on real audio.
        std::string error;
        try {
            diarizer.process_samples(joined({tone(180, 10), tone(700, 10), tone(180, 10)}), "A-B-A");
        } catch (const std::runtime_error& e) {
            // If nothing is thrown, error stays empty and both searches below fail. An exit code
            // of 255 is what a process ending with -1 reports, since only the low eight bits are
            // kept.
            error = e.what();
        }
        EXPECT_NE(error.find("the diarization process"), std::string::npos) << error;
        EXPECT_NE(error.find(c.what), std::string::npos) << error;
    }
    // Still here: the test process was never at risk.
}

TEST_F(Diarization, AWorkerKilledWhileProcessingIsAnErrorOfTheCall) {
    test::write_diarization_models(models.base_dir());
    auto diarizer = make("diarize-dies-on-audio");
    // Succeeds because the probe announces 0 samples. The 12 s below announce 192000, and that is
    // when the worker dies.
    ASSERT_TRUE(diarizer->initialize());
    try {
        diarizer->process_samples(tone(180, 12), "meeting.wav");
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("the diarization process crashed (SIGKILL)"), std::string::npos) << e.what();
    }
    // The failure is logged as well as thrown.
    EXPECT_TRUE(log.has("Error during diarization: the diarization process crashed"));
}

TEST(DiarizationAnswer, OnlyWellFormedTurnsInsideTheRecordingAreBelieved) {
    // The second argument is the length of the recording in seconds. Times are rounded to
    // hundredths, 0.004 to 0.0 and 1.996 to 2.0, and a turn may end exactly at the recording's
    // end.
    EXPECT_EQ(parse_worker_answer(R"({"turns":[[0.004,1.996,0],[2.5,4,1]]})", 4.0),
              (std::vector<SpeakerTurn>{{0.0, 2.0, 0, ""}, {2.5, 4.0, 1, ""}}));
    EXPECT_TRUE(parse_worker_answer(R"({"turns":[]})", 0.0).empty());
    for (const char* answer : {"", "not json", "[]", R"({"turns":{}})", R"({"turns":[[1,2]]})",
                               R"({"turns":[[1,2,0.5]]})", R"({"turns":[[2,1,0]]})", R"({"turns":[[-1,1,0]]})",
                               R"({"turns":[[1,99,0]]})", R"({"turns":[[1,2,-1]]})", R"({"turns":[[1,2,5000]]})",
                               R"({"turns":[["1",2,0]]})"}) {
        // Against 10 s, [1,99,0] ends too late, [2,1,0] runs backwards and [-1,1,0] starts before
        // the recording. Speakers must be whole numbers from 0 up to some bound below 5000. One
        // such turn is enough to refuse the answer.
        EXPECT_THROW(parse_worker_answer(answer, 10.0), std::runtime_error) << answer;
    }
}
