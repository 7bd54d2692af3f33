#include <gtest/gtest.h>

#include <csignal>

#include "../llm/fake_ollama.h"
#include "capture/base_recorder.h"
#include "capture/recorder_factory.h"
#include "core/config_manager.h"
#include "core/event_bus.h"
#include "pipeline/live_transcription_manager.h"
#include "pipeline/transcription_service.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "speech/model_manager.h"
#include "speech/whisper_transcriber.h"
#include "store/history_manager.h"
#include "speech/media_decoder.h"
#include "support/media_fixtures.h"
#include "support/store_env.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::pipeline;
namespace fs = std::filesystem;

namespace {

// A recorder the test feeds through its queue.
class ManualRecorder : public capture::BaseRecorder {
public:
    ManualRecorder() : BaseRecorder(fs::temp_directory_path() / "kesmira-manual-chunks", 10, 3) {}
    void start() override { is_recording_ = true; }
    void give(std::int64_t start_sample, double seconds, float level = 0.3f) {
        chunk_queue.push({std::vector<float>(static_cast<size_t>(seconds * 16000), level), start_sample});
    }

protected:
    const char* class_name() const override { return "ManualRecorder"; }
};

// Whisper as a script: each run answers with the next list of segments.
struct ScriptedBackend : speech::WhisperBackend {
    std::mutex mutex;
    std::vector<std::vector<speech::EngineSegment>> answers;
    size_t next = 0;
    struct Model : speech::WhisperModel {
        ScriptedBackend* owner;
        explicit Model(ScriptedBackend* o) : owner(o) {}
        speech::DecodeOutput run(const std::vector<float>&, const speech::DecodeOptions&,
                                 const std::function<void(const speech::EngineSegment&)>& on_segment,
                                 const std::atomic<bool>*) override {
            std::vector<speech::EngineSegment> answer;
            {
                std::lock_guard lock(owner->mutex);
                if (owner->next < owner->answers.size()) answer = owner->answers[owner->next++];
            }
            for (const auto& s : answer) on_segment(s);
            return {"ja"};
        }
    };
    std::unique_ptr<speech::WhisperModel> load(const fs::path&, speech::Device, speech::ComputeType) override {
        return std::make_unique<Model>(this);
    }
    bool has_gpu_backend() override { return false; }
};

struct TitleClient : llm::BaseLLMClient {
    std::vector<std::string> get_available_models() override { return {"m"}; }
    std::string generate_minutes(const std::string&, const std::string&, const llm::VisualContexts&) override { return ""; }
    std::string extract_category(const std::string&, const std::string&) override { return "定例"; }
    std::string generate_title(const std::string&, const std::string&) override { return "予算会議"; }
    std::string chat(const std::string&, const std::vector<llm::Message>&) override { return ""; }
};

const std::string SENTENCE = "来期の予算について営業部と開発部で確認しました。次回までに見積もりを出します。";

class Live : public ::testing::Test, protected test::StoreEnv {
protected:
    void SetUp() override {
        test::write_file(dir / "model.bin", "weights");
        config.set_vad_filter(false);  // the fed chunks are flat levels, not speech
    }
    std::string model() const { return (dir / "model.bin").string(); }
    TranscriptionService& service(double min_recording_s = 0.0) {
        if (!service_) {
            service_ = std::make_unique<TranscriptionService>(
                config, transcriber, &history,
                TranscriptionService::Options{
                    .bus = &bus,
                    .make_client = [](const std::string&) { return std::make_unique<TitleClient>(); },
                    .records_dir = dir / "records",
                    .make_recorder = [](const std::string&, const fs::path&) { return std::make_unique<ManualRecorder>(); },
                    .visual_capture = false,
                    .min_recording_s = min_recording_s});
        }
        return *service_;
    }
    ManualRecorder& recorder() { return static_cast<ManualRecorder&>(*service().live_recorder()); }

    std::vector<std::string> statuses;
    std::vector<TranscriptionFinished> finished;
    std::mutex events_mutex;
    Subscription s1 = bus.on_status([this](const std::string& s) {
        std::lock_guard lock(events_mutex);
        statuses.push_back(s);
    });
    Subscription s2 = bus.on_finished([this](const TranscriptionFinished& f) {
        std::lock_guard lock(events_mutex);
        finished.push_back(f);
    });
    ModelRegistry models_registry;
    speech::ModelManager models{dir / "models", &models_registry};
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    speech::WhisperTranscriber transcriber{{.cache_dir = dir / "cache", .models = &models, .backend = backend}};
    std::unique_ptr<TranscriptionService> service_;
};

}  // namespace

TEST(LiveChunks, LevelsDecideWhatIsTranscribed) {
    struct Case {
        float peak;
        double rms;
        bool quiet;
    };
    for (const Case& c : {Case{0.5f, 0.0005, true}, Case{0.02f, 0.002, false}, Case{0.009f, 0.005, true}}) {
        EXPECT_EQ(chunk_too_quiet({c.peak, c.rms}), c.quiet) << c.peak << " " << c.rms;
    }
    const auto levels = chunk_levels({0.5f, -0.5f, 0.5f, -0.5f});
    EXPECT_FLOAT_EQ(levels.peak, 0.5f);
    EXPECT_DOUBLE_EQ(levels.rms, 0.5);
}

TEST_F(Live, SegmentsLandOnTheRecordingsTimeLineAndASeamSentenceStandsOnce) {
    backend->answers = {
        {{0.0, 4.0, SENTENCE}, {5.0, 9.8, "継ぎ目をまたぐ文。"}},
        // The next chunk repeats the last 3 s (from 7 s on): the seam sentence again, then new speech.
        {{0.0, 2.8, "継ぎ目をまたぐ文。"}, {3.5, 6.0, "次の文。"}},
    };
    std::vector<Segment> published;
    auto on_segment = bus.on_segment([&](const Segment& s) { published.push_back(s); });
    const auto id = service().start_live_recording(model(), "system", "ja");
    recorder().give(0, 10.0);
    recorder().give(7 * 16000, 13.0);
    // Every chunk's text is stored at once, so a crash loses nothing.
    EXPECT_TRUE(test::wait_until([&] {
        const auto m = history.get_meeting(id);
        return m && m->transcript && m->transcript->find("次の文。") != std::string::npos;
    }));
    const auto during = history.get_meeting(id);
    EXPECT_EQ(during->source_type, "recording");
    EXPECT_TRUE(during->audio_path->ends_with(".mp3"));
    EXPECT_TRUE(fs::exists(fs::path(*during->audio_path).parent_path() / ("." + fs::path(*during->audio_path).filename().string() + ".live")));

    std::string callback_text, callback_category;
    service().stop_live_recording([&](const std::string& text, const std::string& category) {
        callback_text = text;
        callback_category = category;
    });
    service().wait_for_finalization();
    const auto stored = history.get_meeting(id);
    ASSERT_TRUE(stored && stored->segments);
    const std::vector<Segment> expected{{0.0, 4.0, SENTENCE, std::nullopt},
                                        {5.0, 9.8, "継ぎ目をまたぐ文。", std::nullopt},
                                        {10.5, 13.0, "次の文。", std::nullopt}};
    EXPECT_EQ(*stored->segments, expected);
    EXPECT_EQ(published, expected);
    EXPECT_TRUE(stored->title->starts_with("予算会議 ("));
    EXPECT_EQ(stored->category, "定例");
    EXPECT_EQ(stored->source_type, "meeting");
    EXPECT_EQ(callback_category, "定例");
    EXPECT_EQ(callback_text, *stored->transcript);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_FALSE(finished[0].meeting_id);
    EXPECT_FALSE(fs::exists(fs::path(*stored->audio_path).parent_path() / ("." + fs::path(*stored->audio_path).filename().string() + ".live")));
}

TEST_F(Live, QuietShortAndTooBriefRecordingsAreNotKept) {
    const auto id = service(30.0).start_live_recording(model(), "system");
    recorder().give(0, 0.0625);           // too short: no status, not counted
    recorder().give(0, 10.0, 0.0005f);    // too quiet
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard lock(events_mutex);
        return std::count(statuses.begin(), statuses.end(), "🔴 録音中... (音声待機中: 入力レベル低)") == 1;
    }));
    backend->answers = {{{0.0, 3.0, SENTENCE}}};
    recorder().give(10 * 16000, 5.0);
    std::string category = "unset";
    service().stop_live_recording([&](const std::string&, const std::string& c) { category = c; });
    service().wait_for_finalization();
    EXPECT_FALSE(history.get_meeting(id));  // under 30 s: discarded
    EXPECT_EQ(category, "");
    EXPECT_EQ(finished.size(), 1u);
    EXPECT_TRUE(log.has("Recording discarded"));

    // Stopping with nothing running: the callback with empty texts, no finished event.
    bool called = false;
    service().stop_live_recording([&](const std::string& t, const std::string& c) { called = t.empty() && c.empty(); });
    EXPECT_TRUE(called);
    EXPECT_EQ(finished.size(), 1u);
}

TEST_F(Live, ANewRecordingDuringTheFinalisationKeepsItsOwn) {
    const auto first = service().start_live_recording(model(), "system");
    service().stop_live_recording();
    const auto second = service().start_live_recording(model(), "microphone");
    service().wait_for_finalization();
    EXPECT_NE(first, second);
    EXPECT_EQ(service().current_meeting_id(), second);
    EXPECT_TRUE(history.get_meeting(second));
    service().stop_live_recording();
    service().wait_for_finalization();
    EXPECT_FALSE(service().is_live_recording());
}

TEST_F(Live, InterruptedRecordingsAreRecoveredAndRunningOnesLeftAlone) {
    auto add = [&](const std::string& transcript, const fs::path& mp3) {
        store::NewMeeting m;
        m.title = "会議録音 (2026-12-01 10:00:00)";
        m.transcript = transcript;
        m.audio_path = mp3.string();
        m.source_type = "recording";
        return history.add_meeting(m);
    };
    const auto with_audio = dir / "a.mp3";
    test::run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                       with_audio.string()});
    const auto audio_only = add("", with_audio);
    const auto text_only = add(SENTENCE, dir / "gone.mp3");
    const auto nothing = add("", dir / "gone2.mp3");
    test::write_file(dir / "running.mp3", "");
    test::write_file(dir / ".running.mp3.live", "1");
    auto held = platform::FileInUseMark::acquire(dir / ".running.mp3.live");
    const auto running = add("", dir / "running.mp3");

    const auto kept = recover_interrupted_recordings(history);
    EXPECT_EQ(kept, (std::vector<std::int64_t>{audio_only, text_only}));
    EXPECT_EQ(history.get_meeting(audio_only)->title, "会議録音 (2026-12-01 10:00:00) (中断)");
    EXPECT_EQ(history.get_meeting(text_only)->source_type, "meeting");
    EXPECT_FALSE(history.get_meeting(nothing));
    EXPECT_EQ(history.get_meeting(running)->source_type, "recording");  // another process still records it
}

TEST(LiveCli, AKilledRecordingIsRecoveredAtTheNextStart) {
    if (std::getenv("KESMIRA_TEST_PULSE") == nullptr) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";
    test::TempDir home;
    test::ScopedEnv appdata("APPDATA", (home / "roaming").string());
    test::ScopedEnv local("LOCALAPPDATA", (home / "local").string());
    test::ScopedEnv home_env("HOME", home.path().string());
    test::ScopedEnv no_ollama("KESMIRA_MODEL_RELEASES_URL", "http://127.0.0.1:9");
    const auto speech_file = home / "speech.wav";
    test::run_or_fail({"espeak-ng", "-w", speech_file.string(),
                       "Good morning everyone. The budget for the next quarter is still open. Please send your "
                       "estimates by Friday, and write your name in the shared sheet."});
    auto recording = platform::ChildProcess::start(
        {test::kesmira_binary(), "record", "--source", "system", "--model", test::media_fixtures().tiny_model.string(),
         "--language", "en", "--duration", "120"},
        {});
    ASSERT_TRUE(recording);
    auto player = platform::ChildProcess::start({"paplay", "-d", "kesmira_speakers", speech_file.string()}, {});
    // Killed once its first chunk's text is stored.
    const auto db = home / "roaming" / "Kesmira" / "history.db";
    EXPECT_TRUE(test::wait_until(
        [&] {
            if (!fs::exists(db)) return false;
            store::HistoryManager reader(db.string());
            for (const auto& m : reader.get_all_meetings()) {
                if (m.source_type == "recording" && !m.transcript.value_or("").empty()) return true;
            }
            return false;
        },
        std::chrono::seconds(60)));
    recording->kill();
    recording->wait_for(std::chrono::seconds(10));
    if (player) player->wait_for(std::chrono::seconds(20));

    const auto listed = test::run_kesmira(home.path(), {"list", "--json"});
    EXPECT_EQ(listed.exit_code, 0) << listed.stderr_text;
    EXPECT_NE(listed.stderr_text.find("An interrupted recording was recovered as meeting"), std::string::npos)
        << listed.stderr_text;
    EXPECT_NE(listed.stdout_text.find("(中断)"), std::string::npos);
}

TEST(LiveRealAudio, TinyModelRecordingIsStoredWithTitleFromTheServer) {
    if (std::getenv("KESMIRA_TEST_PULSE") == nullptr) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";
    test::TempDir dir;
    test::LogCapture log;
    test::FakeOllama ollama;
    ollama.chat_answer = "週次定例";
    ConfigManager config{ConfigManager::Options{.config_path = dir / "config.json",
                                                .secret_store = std::make_shared<test::FakeSecretStore>()}};
    auto provider = config.get_provider_config("ollama_local");
    provider["base_url"] = ollama.url();
    config.set_provider_config("ollama_local", provider);
    config.set_vad_filter(false);  // the random-weight model is not judged on speech here
    store::HistoryManager history{(dir / "history.db").string()};
    EventBus registry;
    AppEventBus bus{registry};
    ModelRegistry models_registry;
    speech::ModelManager models{dir / "models", &models_registry};
    speech::WhisperTranscriber transcriber({.cache_dir = dir / "cache", .models = &models, .threads = 2,
                                            .temperature_fallback = false});
    TranscriptionService service(config, transcriber, &history,
                                 {.bus = &bus,
                                  .records_dir = dir / "records",
                                  // Short chunks keep the test short: 2 s, 1 s repeated.
                                  .make_recorder = [](const std::string& source, const fs::path& mp3) {
                                      return capture::create_recorder({}, 2, 1, source, mp3);
                                  },
                                  .visual_capture = false,
                                  .min_recording_s = 0.0});
    const auto speech = dir / "speech.wav";
    test::run_or_fail({"espeak-ng", "-w", speech.string(),
                       "Good morning everyone. The budget for the next quarter is still open. Please send your "
                       "estimates by Friday, and write your name in the shared sheet before Monday."});
    const auto id = service.start_live_recording(test::media_fixtures().tiny_model.string(), "system", "en");
    auto player = platform::ChildProcess::start({"paplay", "-d", "kesmira_speakers", speech.string()}, {});
    ASSERT_TRUE(player);
    player->wait_for(std::chrono::seconds(30));
    service.stop_live_recording();
    service.wait_for_finalization();
    const auto stored = history.get_meeting(id);
    ASSERT_TRUE(stored) << "the recording was discarded";
    ASSERT_TRUE(stored->segments && !stored->segments->empty());
    double length_s = 0;
    for (const auto& s : *stored->segments) {
        EXPECT_GE(s.start, 0.0);
        EXPECT_LE(s.start, s.end);
        length_s = std::max(length_s, s.end);
    }
    // On the recording's own time line: nothing later than the recording itself.
    const auto decoded = speech::decode_audio_16k_mono(*stored->audio_path);
    EXPECT_LE(length_s, static_cast<double>(decoded.size()) / 16000.0 + 2.5);
    EXPECT_EQ(stored->category, "週次定例");
    if (kesmira::utf8_length(kesmira::strip(*stored->transcript)) >= 50) {
        EXPECT_TRUE(stored->title->starts_with("週次定例 (")) << *stored->title;
    }
}
