/*
 * Tests the transcription controller and the live view model with real audio decoding set-up,
 * state, bus and history around a fake speech engine and a fake language model. The fixture builds
 * the controller on first use and ties it to its own AppState and event bus, so a test drives the
 * controller or publishes on the bus and then reads the state or what its callbacks collected.
 * File transcription and text transformation run in the background, so their outcome is read only
 * after wait_for_background().
 */
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/config_manager.h"
#include "core/event_bus.h"
#include "pipeline/live_transcription_view_model.h"
#include "pipeline/transcription_controller.h"
#include "speech/model_manager.h"
#include "speech/whisper_transcriber.h"
#include "store/history_manager.h"
#include "support/media_fixtures.h"
#include "support/store_env.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::pipeline;
namespace fs = std::filesystem;

namespace {

// Stands in for the speech engine, so model.bin can hold any bytes: load() ignores its path,
// device and compute type. Whatever the audio, a run yields the same single segment.
struct OneSegmentBackend : speech::WhisperBackend {
    std::atomic<int> loads{0};
    struct Model : speech::WhisperModel {
        speech::DecodeOutput run(const std::vector<float>&, const speech::DecodeOptions&,
                                 const std::function<void(const speech::EngineSegment&)>& on_segment,
                                 const std::atomic<bool>*) override {
            // The text leaves through the callback, while the return value carries only "ja". The
            // segment spans 0.0 to 1.0, inside the two seconds of talk.wav.
            on_segment({0.0, 1.0, "短い会話。"});
            return {"ja"};
        }
    };
    std::unique_ptr<speech::WhisperModel> load(const fs::path&, speech::Device, speech::ComputeType) override {
        ++loads;
        return std::make_unique<Model>();
    }
    bool has_gpu_backend() override { return false; }
};

// Answers without a network. chat() is the one reply a test can vary, through route_answer; the
// remaining replies are fixed, which lets a test recognise "# 議事録" as the output of
// generate_minutes().
struct RouterClient : llm::BaseLLMClient {
    std::string route_answer;
    std::vector<std::string> get_available_models() override { return {"m"}; }
    std::string generate_minutes(const std::string&, const std::string&, const llm::VisualContexts&) override {
        return "# 議事録";
    }
    std::string extract_category(const std::string&, const std::string&) override { return "定例"; }
    std::string generate_title(const std::string&, const std::string&) override { return "題"; }
    std::string chat(const std::string&, const std::vector<llm::Message>&) override { return route_answer; }
};

class Controller : public ::testing::Test, protected test::StoreEnv {
protected:
    void SetUp() override {
        test::write_file(dir / "model.bin", "weights");
        // The audio made below is a plain tone, not speech, and a voice activity filter could drop
        // it before the backend is reached.
        config.set_vad_filter(false);
        // Needs the sox program on the machine. It writes 2 seconds of a 300 Hz sine, mono at
        // 16000 Hz, so 32000 samples.
        test::run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", (dir / "talk.wav").string(), "synth", "2", "sine", "300"});
    }
    // Builds the controller once and returns that same object afterwards, so changes to the
    // options made after the first call have no effect. It is created here rather than in SetUp(),
    // which leaves a test free to adjust the fixture first.
    TranscriptionController& controller() {
        if (!controller_) {
            TranscriptionController::Options options;
            options.state = &app_state;
            options.bus = &bus;
            options.service.records_dir = dir / "records";
            // Runs whenever a client is wanted and copies route_answer at that moment, so a new
            // answer set later still reaches the next client. It captures the fixture, which must
            // outlive the controller.
            options.make_client = [this](const std::string&) {
                auto client = std::make_unique<RouterClient>();
                client->route_answer = route_answer;
                return client;
            };
            controller_ = std::make_unique<TranscriptionController>(config, transcriber, &history, std::move(options));
        }
        return *controller_;
    }
    // Throws std::bad_variant_access if status_text holds something other than a string.
    std::string status() { return std::get<std::string>(app_state.get("status_text")); }

    // Order matters from here on: models takes the address of models_registry, and transcriber
    // takes models and backend, so each must be declared after what it uses. controller_ stays
    // last so that it is destroyed first, while the state and transcriber it refers to still
    // exist.
    AppState app_state;
    ModelRegistry models_registry;
    speech::ModelManager models{dir / "models", &models_registry};
    std::shared_ptr<OneSegmentBackend> backend = std::make_shared<OneSegmentBackend>();
    speech::WhisperTranscriber transcriber{{.cache_dir = dir / "cache", .models = &models, .backend = backend}};
    // Well-formed JSON naming a strategy that the controller does not know, to exercise its
    // fallback.
    std::string route_answer = R"({"strategy":"poem","reason":"詩的"})";
    std::unique_ptr<TranscriptionController> controller_;
};

}  // namespace

TEST_F(Controller, AFileRunsInTheBackgroundAndTheEngineIsUnloadedOnlyAfterSuccess) {
    controller().start_file_transcription("", "x");  // an empty path: nothing at all
    // Compared with "not true" instead of "equals false", so a key that was never set passes as
    // well.
    EXPECT_NE(app_state.get("is_processing"), StateValue(true));

    controller().start_file_transcription(dir / "talk.wav", (dir / "model.bin").string());
    // Read before the wait: the flag has to be up by the time the start call returns.
    EXPECT_EQ(app_state.get("progress_visible"), StateValue(true));
    controller().wait_for_background();
    EXPECT_EQ(app_state.get("is_processing"), StateValue(false));
    EXPECT_EQ(status(), "処理完了 (履歴に保存しました)");
    EXPECT_FALSE(transcriber.is_loaded());
    EXPECT_EQ(history.count_meetings(), 1);

    // The same controller must accept another job after the first one finished. The failure shows
    // up as a status with a readable reason and the path in its details, and the progress display
    // is hidden again.
    controller().start_file_transcription(dir / "absent.wav", (dir / "model.bin").string());
    controller().wait_for_background();
    EXPECT_EQ(status(), "エラー: このファイルは文字起こしできません: ファイルが見つかりません\n詳細: File not found: " +
                            (dir / "absent.wav").string());
    EXPECT_EQ(app_state.get("progress_visible"), StateValue(false));
}

TEST_F(Controller, TransformationLabelsItsStatusesAndCarriesTheResult) {
    std::vector<std::string> statuses;
    std::vector<TranscriptionFinished> finished;
    // The callbacks append to plain vectors without a lock, possibly from the background thread,
    // so the vectors are read only after wait_for_background().
    auto s1 = bus.on_status([&](const std::string& s) { statuses.push_back(s); });
    auto s2 = bus.on_finished([&](const TranscriptionFinished& f) { finished.push_back(f); });
    controller().transform_transcript(7, std::string(49, 'a'), "ollama_local", "m");  // 49 characters: nothing
    controller().wait_for_background();
    EXPECT_TRUE(statuses.empty());

    // 60 characters, past the limit that stopped the 49 above. The chat reply "poem" becomes
    // CLEAN, then generate_minutes() supplies "# 議事録" as the transformed text.
    const std::string text = "来期の予算について営業部と開発部で確認しました。次回までに見積もりを出します。担当は田中さんです。よろしくお願いします。";
    controller().transform_transcript(std::nullopt, text, "ollama_local", "m");
    controller().wait_for_background();
    // ASSERT, not EXPECT, because front() and back() on an empty vector would be undefined. More
    // statuses may come in between, and the middle one is matched by its prefix only.
    ASSERT_GE(statuses.size(), 3u);
    EXPECT_EQ(statuses.front(), "🧠 AI解析中: 内容に合わせた最適な形式を選択しています...");
    EXPECT_NE(std::find_if(statuses.begin(), statuses.end(),
                           [](const std::string& s) { return s.starts_with("🧠 AI思考中: 読みやすい文章として変換を実行中..."); }),
              statuses.end());  // an unknown strategy arrives as CLEAN
    EXPECT_EQ(statuses.back(), "✨ 完了: 読みやすい文章形式で整理しました。");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].transformed, "# 議事録");
}

TEST_F(Controller, LiveStartFailureAndStopTexts) {
    // No recording running: stopping reports the discarded text through the callback.
    controller().stop_live_transcription();
    EXPECT_EQ(app_state.get("is_recording"), StateValue(false));
    EXPECT_EQ(status(), "ライブ文字起こし終了(短時間のため保存されませんでした)");

    // Segments count only while recording.
    bus.publish_segment({0, 1, "録音外", std::nullopt});
    // The default covers a key that was never written, so unset and empty both pass.
    EXPECT_EQ(app_state.get("transcript_text", std::string()), StateValue(std::string()));
}

TEST_F(Controller, LiveViewModelShowsProvisionalTextUntilItsFinalComes) {
    // The view model is given no bus of its own, yet it reacts to events published on the
    // fixture's bus, the one passed to the controller.
    LiveTranscriptionViewModel vm(config, controller());
    std::vector<std::string> tails, segments;
    vm.on_provisional_changed = [&](const std::string& t) { tails.push_back(t); };
    vm.on_segment_added = [&](const std::string& s) { segments.push_back(s); };
    // Both events belong to utterance 1 and are provisional (true). The second text replaces the
    // first rather than being appended to it.
    bus.publish_live_text({1, true, 0.0, 3.2, {}, "来期の予算", 0.0});
    bus.publish_live_text({1, true, 0.0, 4.8, {}, "来期の予算について確認", 0.0});
    EXPECT_EQ(vm.provisional_text(), "来期の予算について確認");
    // The final text comes as segments, then its final event takes the tail away.
    const Segment said{0.3, 5.1, "来期の予算について確認しました。", std::nullopt};
    bus.publish_segment(said);
    // The final event carries the segment again, but it must not be added twice: the list checked
    // below holds it once. Clearing the tail counts as a change, hence the third, empty entry in
    // tails.
    bus.publish_live_text({1, false, 0.0, 5.3, {said}, said.text, 0.0});
    EXPECT_EQ(vm.provisional_text(), "");
    EXPECT_EQ(tails, (std::vector<std::string>{"来期の予算", "来期の予算について確認", ""}));
    EXPECT_EQ(segments, std::vector<std::string>{said.text});
    // The final of an earlier utterance leaves a later one's tail alone.
    bus.publish_live_text({3, true, 9.0, 13.0, {}, "次の議題は", 0.0});
    // Utterance 2 ends while the tail belongs to utterance 3, so clearing on any final event would
    // wipe text that is still being spoken.
    bus.publish_live_text({2, false, 6.0, 8.0, {}, "間の文。", 0.0});
    EXPECT_EQ(vm.provisional_text(), "次の議題は");
}

TEST_F(Controller, LiveViewModelForwardsEventsAndSavesTheChoicesBeforeStarting) {
    LiveTranscriptionViewModel vm(config, controller());
    std::vector<std::string> statuses, segments, errors;
    int finished = 0;
    vm.on_status_changed = [&](const std::string& s) { statuses.push_back(s); };
    vm.on_segment_added = [&](const std::string& s) { segments.push_back(s); };
    vm.on_transcription_finished = [&](const TranscriptionFinished&) { ++finished; };
    vm.on_error = [&](const std::string& s) { errors.push_back(s); };
    {
        // publish_status() takes only the text, so the job it belongs to comes from the scope
        // alive at that moment. The braces end one scope before the next begins.
        const StatusJobScope job(StatusJob::Live);
        bus.publish_status("🔴 録音中...");
    }
    {
        const StatusJobScope job(StatusJob::File);
        bus.publish_status("タイトル自動生成中...");  // the file screen's, not this one's
    }
    // Segments, results and errors are published outside any job scope and still have to arrive;
    // only statuses are filtered by job here.
    bus.publish_segment({0, 1, "こんにちは", std::nullopt});
    bus.publish_finished({std::nullopt, "全文", std::nullopt});
    bus.publish_error("失敗");
    EXPECT_EQ(statuses, std::vector<std::string>{"🔴 録音中..."});
    EXPECT_EQ(segments, std::vector<std::string>{"こんにちは"});
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(errors, std::vector<std::string>{"失敗"});

    // Commands only in the right state.
    vm.stop_recording();  // nothing runs: nothing happens
    // Set by hand to imitate a running recording without starting one.
    app_state.set("is_recording", true);
    vm.start_recording("small", "mixed", "営業", "ollama_local", "gemma3:4b");  // one already runs: ignored
    // The choices are saved before a start, so an unchanged model shows that the call was turned
    // away before saving. This relies on the configured model not being "small" already.
    EXPECT_NE(config.get_whisper_model(), "small");
    app_state.set("is_recording", false);
    vm.trigger_ai_transformation(1, "短い", "ollama_local", "m");  // under 50 characters: nothing
    // Still just the one live status from above: none of the ignored commands added another.
    EXPECT_EQ(statuses.size(), 1u);
}
