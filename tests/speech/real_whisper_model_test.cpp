// Trained weights: the real openai/whisper-tiny, fetched once and imported by the program itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "speech/imported_whisper_models.h"
#include "speech/model_manager.h"
#include "speech/whisper_transcriber.h"
#include "support/http_test_server.h"
#include "support/real_whisper_model.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::speech;
namespace fs = std::filesystem;

namespace {

// Lower case, letters and spaces only: punctuation and casing are the model's choice.
std::string words_of(const std::string& text) {
    // Digits and punctuation vanish without leaving a space, and a run of spaces shrinks to one: "
    // Ask not,  what" becomes "ask not what", while "can-do" would become "cando". A trailing
    // space can remain, which a substring search does not mind.
    std::string out;
    // The loop variable is unsigned because std::isalpha and std::isspace are undefined for
    // negative values, which the bytes of UTF-8 text have where char is signed.
    for (unsigned char c : text) {
        if (std::isalpha(c)) out += static_cast<char>(std::tolower(c));
        else if (std::isspace(c) && !out.empty() && out.back() != ' ') out += ' ';
    }
    return out;
}

// Must itself be in the form words_of produces, lower case with single spaces, or the searches
// below could not match.
constexpr const char* JFK_WORDS = "ask not what your country can do for you";

// Member order matters: models is built from dir and so has to come after it. The transcribers
// hold a pointer to models, so a test keeps them as locals that die before the fixture.
class RealTiny : public ::testing::Test {
protected:
    test::TempDir dir;
    ModelManager models{dir / "models"};
    // The cache folder decides what a test starts with: the shared model cache holds the stock
    // files, while dir / "cache" is fresh for each test.
    std::unique_ptr<WhisperTranscriber> make(const fs::path& cache, DownloadProgress progress = {}) {
        return std::make_unique<WhisperTranscriber>(WhisperTranscriber::Options{
            .cache_dir = cache, .models = &models, .download_progress = std::move(progress), .threads = 2});
    }
};

}  // namespace

TEST_F(RealTiny, WritesTheWordsWithTheLanguageGivenOrDetected) {
    auto t = make(test::real_model_cache_dir());
    const auto given = t->transcribe(test::jfk_wav(), "tiny", false, "en");
    EXPECT_NE(words_of(given.text).find(JFK_WORDS), std::string::npos) << given.text;
    const auto detected = t->transcribe(test::jfk_wav(), "tiny", false, std::nullopt);
    EXPECT_EQ(detected.language, "en");
    EXPECT_NE(words_of(detected.text).find(JFK_WORDS), std::string::npos) << detected.text;
    ASSERT_FALSE(detected.segments.empty());
    // Allows a hundredth of a second for rounding of the segment times.
    EXPECT_LE(detected.segments.back().end, detected.duration_s + 0.01);
}

TEST_F(RealTiny, HalfPrecisionImportWritesTheSameWords) {
    ImportedWhisperModels imported(dir / "cache");
    const auto f16 = imported.import_folder(test::real_tiny_checkpoint(), "tiny-f16", WeightType::F16);
    // The transcript alone could not tell which weight type was written, so the file size stands
    // in as evidence.
    EXPECT_GT(fs::file_size(f16), fs::file_size(test::real_tiny_model()));
    auto t = make(dir / "cache");
    // The name is found because the importer and the transcriber were given the same cache folder.
    const auto result = t->transcribe(test::jfk_wav(), "tiny-f16", false, "en");
    EXPECT_NE(words_of(result.text).find(JFK_WORDS), std::string::npos) << result.text;
}

// A Hub that refuses the whisper.cpp files (as a blocked or partial mirror does) and serves
// OpenAI's checkpoint from the test's cached copy.
class RefusingHub : public RealTiny {
protected:
    // The handlers run on the server's threads while the test thread reads the counters, hence the
    // atomic and the mutex.
    void SetUp() override {
        checkpoint = test::real_tiny_checkpoint();
        hub.server().Get(R"(/ggerganov/whisper\.cpp/resolve/main/(.+))", [this](const httplib::Request&, httplib::Response& res) {
            ++refused;
            res.status = 403;
            res.set_content("Forbidden", "text/plain");
        });
        hub.server().Get(R"(/openai/whisper-tiny/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            std::lock_guard lock(mutex);
            // Counted before the file is looked up, so a request that ends in 404 counts as well,
            // and a count of zero means the file was not even asked for.
            ++served[name];
            if (name == "config.json" && !config_override.empty()) {
                res.set_content(config_override, "application/json");
                return;
            }
            if (!fs::is_regular_file(checkpoint / name)) {
                res.status = 404;
                return;
            }
            res.set_header("X-Repo-Commit", "169d4a4341b33bc18d8881c4b69c2e104e1cc0af");
            // Shared ownership, because the content provider below is called after this handler
            // has returned.
            auto body = std::make_shared<std::string>(test::read_file(checkpoint / name));
            if (name == "model.safetensors" && cut_weights) {
                // The whole length announced, half of it sent, then the connection dropped.
                res.set_content_provider(body->size(), "application/octet-stream",
                                         [body](size_t offset, size_t, httplib::DataSink& sink) {
                                             // For a body of 10 bytes, the call at offset 0 writes
                                             // 5. The next call comes with offset 5 and returns
                                             // false, which makes httplib give up the connection
                                             // with 10 bytes promised and 5 sent.
                                             const size_t half = body->size() / 2;
                                             if (offset >= half) return false;
                                             sink.write(body->data() + offset, half - offset);
                                             return true;
                                         });
                return;
            }
            res.set_content(*body, "application/octet-stream");
        });
    }
    int served_count(const std::string& name) {
        std::lock_guard lock(mutex);
        // operator[] adds a zero entry for a name that was not requested, so asking about it
        // yields 0.
        return served[name];
    }

    fs::path checkpoint;
    test::HttpTestServer hub;
    // Declared after hub, since its initializer needs the server's address.
    test::ScopedEnv endpoint{"HF_ENDPOINT", hub.url()};
    std::atomic<int> refused{0};
    std::mutex mutex;
    std::map<std::string, int> served;
    std::string config_override;
    bool cut_weights = false;
};

TEST_F(RefusingHub, TheSizeComesFromOpenAisCheckpointOnceWithProgress) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    {
        // The inner scope ends the first transcriber's life, so the one made later has only the
        // files on disk to go by.
        auto t = make(dir / "cache", [&](std::uint64_t received, std::uint64_t total) { progress.emplace_back(received, total); });
        const auto result = t->transcribe(test::jfk_wav(), "tiny", false, std::nullopt);
        EXPECT_NE(words_of(result.text).find(JFK_WORDS), std::string::npos) << result.text;
        EXPECT_EQ(result.language, "en");
    }
    EXPECT_GE(refused.load(), 1);
    EXPECT_EQ(served_count("model.safetensors"), 1);
    ASSERT_FALSE(progress.empty());
    // The last report has to reach the full size of the weights, not merely come close.
    EXPECT_EQ(progress.back().first, fs::file_size(checkpoint / "model.safetensors"));
    EXPECT_TRUE(ImportedWhisperModels(dir / "cache").find("tiny"));

    // Imported once: a new process of the program loads it without asking anyone.
    const int refused_before = refused.load();
    auto again = make(dir / "cache");
    EXPECT_NO_THROW(again->load_model("tiny"));
    EXPECT_EQ(refused.load(), refused_before);
    EXPECT_EQ(served_count("model.safetensors"), 1);
}

TEST_F(RefusingHub, ARepositoryHoldingSomethingElseIsRefusedBeforeItsWeights) {
    config_override = R"({"model_type": "wav2vec2", "hidden_size": 768})";
    auto t = make(dir / "cache");
    try {
        t->load_model("tiny");
        ADD_FAILURE() << "loaded";
    } catch (const ModelDownloadError& e) {
        const std::string what = e.what();
        // One message has to carry both reasons: why the first source failed and why the second
        // was turned down.
        EXPECT_NE(what.find("HTTP 403"), std::string::npos) << what;
        EXPECT_NE(what.find("not a Whisper checkpoint"), std::string::npos) << what;
    }
    // Zero requests show that config.json was judged before the large download began.
    EXPECT_EQ(served_count("model.safetensors"), 0);
    EXPECT_TRUE(ImportedWhisperModels(dir / "cache").list().empty());
}

TEST_F(RefusingHub, ADownloadCutHalfwayLeavesNothingHalfImported) {
    cut_weights = true;
    auto t = make(dir / "cache");
    EXPECT_THROW(t->load_model("tiny"), ModelDownloadError);
    EXPECT_TRUE(ImportedWhisperModels(dir / "cache").list().empty());
    // A cut file left here would be taken for a complete one by the next load.
    EXPECT_FALSE(HubModelCache(dir / "cache", "openai/whisper-tiny").find("model.safetensors"));
    for (const auto& entry : fs::recursive_directory_iterator(dir / "cache")) {
        const auto name = entry.path().filename().string();
        // .bin is also the ending of a finished import, so this rules out a model under its final
        // name as well as leftovers.
        EXPECT_FALSE(name.ends_with(".incomplete") || name.ends_with(".part") || name.ends_with(".bin")) << entry.path();
    }
    // Once the Hub serves it whole, the same call imports it.
    cut_weights = false;
    // The same transcriber is used again, so the failed attempt must not leave a state that blocks
    // a later one.
    EXPECT_NO_THROW(t->load_model("tiny"));
    EXPECT_TRUE(ImportedWhisperModels(dir / "cache").find("tiny"));
}
