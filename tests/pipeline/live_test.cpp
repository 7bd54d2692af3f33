#include <gtest/gtest.h>

#include <condition_variable>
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
#include "speech/media_decoder.h"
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

// A recorder the test feeds through its queue.
class ManualRecorder : public capture::BaseRecorder {
public:
    ManualRecorder() : BaseRecorder(fs::temp_directory_path() / "kesmira-manual-chunks", 10, 3) {}
    void start() override { is_recording_ = true; }
    void give(std::int64_t start_sample, double seconds, float level = 0.3f) {
        chunk_queue.push({std::vector<float>(static_cast<size_t>(seconds * 16000), level), start_sample});
    }
    void fail_mp3(const std::string& reason) { report_mp3_failure(reason); }

protected:
    const char* class_name() const override { return "ManualRecorder"; }
};

// Whisper as a script: each run answers with the next list of segments.
// Paused, it holds every run until resumed: a model slower than the recording.
struct ScriptedBackend : speech::WhisperBackend {
    std::mutex mutex;
    std::condition_variable resumed;
    bool paused = false;
    std::vector<std::vector<speech::EngineSegment>> answers;
    size_t next = 0;
    void pause() {
        std::lock_guard lock(mutex);
        paused = true;
    }
    void resume() {
        {
            std::lock_guard lock(mutex);
            paused = false;
        }
        resumed.notify_all();
    }
    struct Model : speech::WhisperModel {
        ScriptedBackend* owner;
        explicit Model(ScriptedBackend* o) : owner(o) {}
        speech::DecodeOutput run(const std::vector<float>&, const speech::DecodeOptions&,
                                 const std::function<void(const speech::EngineSegment&)>& on_segment,
                                 const std::atomic<bool>*) override {
            std::vector<speech::EngineSegment> answer;
            {
                std::unique_lock lock(owner->mutex);
                owner->resumed.wait(lock, [this] { return !owner->paused; });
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
    TranscriptionService::Options options(double min_recording_s = 0.0) {
        return {.bus = &bus,
                .make_client = [](const std::string&) { return std::make_unique<TitleClient>(); },
                .records_dir = dir / "records",
                .make_recorder = [](const std::string&, const fs::path&) { return std::make_unique<ManualRecorder>(); },
                .visual_capture = false,
                .min_recording_s = min_recording_s};
    }
    TranscriptionService& service(double min_recording_s = 0.0) {
        if (!service_) {
            service_ = std::make_unique<TranscriptionService>(config, transcriber, &history, options(min_recording_s));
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

// Chunks as the recorder cuts them (10 s new, 3 s repeated) and what Whisper hears in each; the
// stored segments must stand in time order, overlap by no more than the tolerance, hold every
// sentence once, and take a sentence cut by a chunk's end from the chunk that heard it whole.
TEST_F(Live, SeamsAreStitchedOnTheRecordingsTimeLine) {
    struct Chunk {
        double start_s;
        double length_s;
        std::vector<speech::EngineSegment> heard;  // times within the chunk
        float level = 0.3f;
    };
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        std::vector<Segment> expected;
    };
    const auto seg = [](double start, double end, const char* text) { return Segment{start, end, text, std::nullopt}; };
    const std::vector<Case> cases{
        {"a sentence across the seam stands once",
         {{0, 10, {{0.0, 4.0, "A"}, {5.0, 9.8, "B"}}}, {7, 13, {{0.0, 2.8, "B"}, {3.5, 6.0, "C"}}}},
         {seg(0.0, 4.0, "A"), seg(5.0, 9.8, "B"), seg(10.5, 13.0, "C")}},
        {"a sentence cut by the chunk's end is taken whole from the next chunk",
         {{0, 10, {{1.0, 4.0, "A"}, {8.8, 10.0, "B-"}}}, {7, 13, {{1.5, 4.5, "B"}, {6.0, 9.0, "C"}}}},
         {seg(1.0, 4.0, "A"), seg(8.5, 11.5, "B"), seg(13.0, 16.0, "C")}},
        {"a segment running past the kept text starts where it ends",
         {{0, 10, {{2.0, 8.0, "A"}}}, {7, 13, {{0.5, 4.0, "AD"}}}},
         {seg(2.0, 8.0, "A"), seg(8.0, 11.0, "AD")}},
        {"a repeat mostly inside the kept text is dropped",
         {{0, 10, {{5.0, 9.8, "B"}}}, {7, 13, {{0.0, 3.2, "B"}, {4.0, 5.0, "C"}}}},
         {seg(5.0, 9.8, "B"), seg(11.0, 12.0, "C")}},
        {"the overlap lost: held text stands and nothing is dropped",
         {{0, 10, {{1.0, 5.0, "A"}, {8.9, 9.9, "H"}}}, {10, 10, {{0.2, 3.0, "B"}}}},
         {seg(1.0, 5.0, "A"), seg(8.9, 9.9, "H"), seg(10.2, 13.0, "B")}},
        {"held text stands when the next chunk is silent",
         {{0, 10, {{1.0, 5.0, "A"}, {9.0, 9.9, "H"}}}, {7, 13, {}, 0.0005f}},
         {seg(1.0, 5.0, "A"), seg(9.0, 9.9, "H")}},
        {"held text stands when the next chunk hears nothing there",
         {{0, 10, {{9.0, 9.9, "H"}}}, {7, 13, {{6.0, 8.0, "C"}}}},
         {seg(9.0, 9.9, "H"), seg(13.0, 15.0, "C")}},
        {"held text stands at the end of the recording",
         {{0, 10, {{0.5, 2.0, "A"}, {9.0, 9.9, "H"}}}},
         {seg(0.5, 2.0, "A"), seg(9.0, 9.9, "H")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend->answers.clear();
        backend->next = 0;
        for (const auto& chunk : c.chunks) {
            if (chunk.level > 0.01f) backend->answers.push_back(chunk.heard);
        }
        std::vector<Segment> published;
        auto on_segment = bus.on_segment([&](const Segment& s) { published.push_back(s); });
        LiveTranscriptionManager manager(transcriber, model(), false, {}, "system", {}, "ja",
                                         {.bus = &bus, .make_recorder = [](const std::string&, const fs::path&) {
                                              return std::make_unique<ManualRecorder>();
                                          }});
        for (const auto& chunk : c.chunks) {
            manager.handle_chunk({std::vector<float>(static_cast<size_t>(chunk.length_s * 16000), chunk.level),
                                  static_cast<std::int64_t>(chunk.start_s * 16000)});
        }
        const auto [text, segments] = manager.stop();
        EXPECT_EQ(segments, c.expected);
        EXPECT_EQ(published, c.expected);
        for (size_t i = 1; i < segments.size(); ++i) {
            EXPECT_GE(segments[i].start, segments[i - 1].end - SEAM_TOLERANCE_S) << i;
        }
    }
}

TEST_F(Live, TheStopWaitsForASlowModelAndStoresEverythingTranscribed) {
    backend->answers = {{{1.0, 4.0, "最初の文。"}}, {{4.0, 8.0, SENTENCE}}, {{4.0, 8.0, "最後の文。"}}};
    const auto id = service().start_live_recording(model(), "system", "ja");
    recorder().give(0, 10.0);
    ASSERT_TRUE(test::wait_until([&] {
        const auto m = history.get_meeting(id);
        return m && m->transcript && m->transcript->find("最初の文。") != std::string::npos;
    }));
    // The model falls behind: two chunks wait when the stop comes.
    backend->pause();
    recorder().give(7 * 16000, 13.0);
    recorder().give(17 * 16000, 13.0);
    std::string callback_text;
    service().stop_live_recording([&](const std::string& text, const std::string&) { callback_text = text; });
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard lock(events_mutex);
        return std::count(statuses.begin(), statuses.end(), "文字起こしを仕上げています…") == 1;
    }));
    EXPECT_TRUE(test::wait_until([&] { return service().finishing_progress() == std::pair{0, 2}; }));
    EXPECT_EQ(history.get_meeting(id)->source_type, "recording");  // nothing decided yet
    backend->resume();
    service().wait_for_finalization();
    const auto stored = history.get_meeting(id);
    ASSERT_TRUE(stored) << "discarded before its chunks were transcribed";
    EXPECT_EQ(stored->source_type, "meeting");
    ASSERT_TRUE(stored->segments);
    EXPECT_EQ(stored->segments->size(), 3u);
    for (const char* text : {"最初の文。", "最後の文。"})
        EXPECT_NE(stored->transcript->find(text), std::string::npos) << text;
    EXPECT_NE(stored->transcript->find(SENTENCE), std::string::npos);
    EXPECT_EQ(callback_text, *stored->transcript);
    EXPECT_FALSE(service().finishing_progress());
}

TEST_F(Live, AnMp3ThatStopsBeingWrittenIsAnnouncedAtOnce) {
    const auto id = service().start_live_recording(model(), "system", "ja");
    recorder().fail_mp3("No space left on device");
    {
        std::lock_guard lock(events_mutex);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), std::string(MP3_STOPPED_STATUS) + ": No space left on device");
    }
    backend->answers = {{{1.0, 4.0, SENTENCE}}};
    recorder().give(0, 10.0);
    service().stop_live_recording();
    service().wait_for_finalization();
    EXPECT_TRUE(history.get_meeting(id));  // the transcription went on and is kept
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

// The stop button pressed twice, or the window closed right after a stop: one finalisation.
TEST_F(Live, ASecondStopWhileFinishingFinishesTheRecordingOnce) {
    backend->answers = {{{1.0, 4.0, SENTENCE}}};
    const auto id = service().start_live_recording(model(), "system", "ja");
    recorder().give(0, 10.0);
    int callbacks = 0;
    service().stop_live_recording([&](const std::string&, const std::string&) { ++callbacks; });
    service().stop_live_recording([&](const std::string&, const std::string&) { ++callbacks; });
    service().wait_for_finalization();
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(finished.size(), 1u);
    const auto stored = history.get_meeting(id);
    ASSERT_TRUE(stored && stored->transcript);
    EXPECT_NE(stored->transcript->find(SENTENCE), std::string::npos);
    EXPECT_FALSE(service().is_live_recording());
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

// Another process recovers interrupted recordings the whole time (as any `list` does), while two
// recordings start together in one folder, again and again.
TEST_F(Live, StartsRacingARecoveryAndEachOtherKeepTheirRecordsAndFiles) {
    std::atomic<bool> done{false};
    std::thread recoverer([&] {
        store::HistoryManager other((dir / "history.db").string());
        while (!done) recover_interrupted_recordings(other, std::nullopt, dir / "records");
    });
    TranscriptionService second(config, transcriber, &history, options());
    for (int round = 0; round < 10; ++round) {
        std::int64_t other_id = 0;
        std::thread other_start([&] { other_id = second.start_live_recording(model(), "system"); });
        const auto id = service().start_live_recording(model(), "system");
        other_start.join();
        const auto mine = history.get_meeting(id);
        const auto theirs = history.get_meeting(other_id);
        ASSERT_TRUE(mine && theirs) << "round " << round << ": a starting recording was taken for an interrupted one";
        EXPECT_EQ(mine->source_type, "recording");
        EXPECT_EQ(theirs->source_type, "recording");
        EXPECT_NE(mine->audio_path, theirs->audio_path);
        service().stop_live_recording();
        second.stop_live_recording();
        service().wait_for_finalization();
        second.wait_for_finalization();
    }
    done = true;
    recoverer.join();
}

TEST_F(Live, AFolderThatCannotBeWrittenLeavesNoPlaceholder) {
    // A folder that exists and where no file can be created, whoever runs the test.
    auto unwritable = options();
    unwritable.records_dir = "/proc/self";
    TranscriptionService blocked(config, transcriber, &history, unwritable);
    EXPECT_THROW(blocked.start_live_recording(model(), "system", "ja", "fd"), std::exception);
    EXPECT_TRUE(history.get_all_meetings().empty());
    EXPECT_FALSE(blocked.is_live_recording());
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

    // What a kill cut short in the middle of a copy into the records folder goes; a copy another
    // process is still writing stays.
    const auto left_over = dir / "records" / "営業" / ".talk.wav.tmp-Ab12Cd";
    const auto being_written = dir / "records" / ".other.wav.tmp-Xy34Zw";
    test::write_file(left_over, "half");
    test::write_file(being_written, "half");
    test::write_file(dir / "records" / "営業" / "talk.wav", "kept");
    auto writer = platform::FileInUseMark::acquire(being_written);

    const auto kept = recover_interrupted_recordings(history, std::nullopt, dir / "records");
    EXPECT_EQ(kept, (std::vector<RecoveredRecording>{{audio_only, false}, {text_only, true}}));
    EXPECT_FALSE(fs::exists(left_over));
    EXPECT_TRUE(fs::exists(being_written));
    EXPECT_TRUE(fs::exists(dir / "records" / "営業" / "talk.wav"));
    EXPECT_NE(recovered_recording_line(kept[1]).find("no audio"), std::string::npos);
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

TEST(LiveCli, RecordWithoutASoundServerFailsAtOnceSayingWhatToDo) {
    test::TempDir home;
    const auto result = test::run_kesmira(
        home.path(), {"record", "--model", test::media_fixtures().tiny_model.string(), "--duration", "40"},
        {{"PULSE_SERVER", "unix:" + (home / "no-server").string()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.stderr_text.find("the sound server is not available"), std::string::npos) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("pulseaudio --start"), std::string::npos);
    EXPECT_EQ(result.stderr_text.find("録音中"), std::string::npos) << "it pretended to record";
    const auto listed = test::run_kesmira(home.path(), {"list", "--json"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.stdout_text.find("\"id\""), std::string::npos) << listed.stdout_text;  // no placeholder left
}

TEST(LiveCli, ARecordingUnderThirtySecondsIsCalledTooShort) {
    if (std::getenv("KESMIRA_TEST_PULSE") == nullptr) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";
    test::TempDir home;
    const auto result = test::run_kesmira(
        home.path(), {"record", "--model", test::media_fixtures().tiny_model.string(), "--duration", "2"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.stderr_text.find("too short"), std::string::npos) << result.stderr_text;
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
