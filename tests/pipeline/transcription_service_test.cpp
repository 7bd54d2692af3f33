/*
 * Runs the transcription service from a recording to a stored meeting, with real audio and video
 * files but scripted speech and language models. The fixture records what the service publishes on
 * the event bus, and tests compare that with the returned result, the history store and the files
 * on disk. Failures are provoked by changing the shared scripts between runs: cancelling, deleting
 * the source, throwing from the title request or asking for a model that cannot be had. Two pure
 * functions, file name cleaning and speaker assignment, are tested on their own first.
 */
#include <gtest/gtest.h>

#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/text.h"
#include "pipeline/transcription_service.h"
#include "speech/model_manager.h"
#include "speech/speaker_diarization.h"
#include "speech/speech_detector.h"
#include "speech/whisper_transcriber.h"
#include "store/history_manager.h"
#include "support/media_fixtures.h"
#include "support/store_env.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::pipeline;
namespace fs = std::filesystem;

namespace {

// Lets the test program act as its own diarization worker: the fixture starts /proc/self/exe with
// this same name in KESMIRA_TEST_HELPER. The two strings have to match.
const test::HelperRegistration worker("diarize-worker", [](const std::string&) { return speech::run_diarization_worker(); });

// Whisper as a script: the segments it "hears", whatever the audio.
struct ScriptedBackend : speech::WhisperBackend {
    std::vector<speech::EngineSegment> segments;
    // Starts as an empty lambda because run() calls it unconditionally, and calling an empty
    // std::function throws. Tests that are done with a hook put an empty lambda back instead of
    // clearing it.
    std::function<void()> on_run = [] {};
    struct Model : speech::WhisperModel {
        // The model reads its script through this pointer at run time, so segments and on_run can
        // be changed after the model was loaded. The backend therefore has to outlive its models.
        ScriptedBackend* owner;
        explicit Model(ScriptedBackend* o) : owner(o) {}
        speech::DecodeOutput run(const std::vector<float>&, const speech::DecodeOptions& options,
                                 const std::function<void(const speech::EngineSegment&)>& on_segment,
                                 const std::atomic<bool>* cancel) override {
            // Runs before the first cancel check, so a hook that sets the cancel flag stops the
            // run before any segment is delivered.
            owner->on_run();
            for (const auto& s : owner->segments) {
                // Checked before each segment; a null pointer means the run cannot be cancelled.
                if (cancel != nullptr && cancel->load()) throw speech::TranscriptionCancelled();
                on_segment(s);
            }
            return {options.language.value_or("ja")};
        }
    };
    std::unique_ptr<speech::WhisperModel> load(const fs::path&, speech::Device, speech::ComputeType) override {
        return std::make_unique<Model>(this);
    }
    bool has_gpu_backend() override { return false; }
};

// The script and the counters live outside the client because the service gets a new client from
// each make_client call; counts kept in the client would be lost with it.
struct LlmCalls {
    int titles = 0, categories = 0;
    std::string title = "予算会議";
    std::string category = "定例";
    bool title_throws = false;
    std::vector<std::string> minutes_models;
};

struct ScriptedClient : llm::BaseLLMClient {
    explicit ScriptedClient(LlmCalls& calls) : calls_(calls) {}
    // The preferred model is listed second on purpose, so picking it cannot be confused with
    // taking the first entry.
    std::vector<std::string> get_available_models() override { return {"other", "gemma-4-31b-it"}; }
    std::string generate_minutes(const std::string&, const std::string& model, const llm::VisualContexts&) override {
        calls_.minutes_models.push_back(model);
        return "# 議事録";
    }
    std::string extract_category(const std::string&, const std::string&) override {
        ++calls_.categories;
        return calls_.category;
    }
    std::string generate_title(const std::string&, const std::string&) override {
        // Counted before the possible throw, so a failed request is counted as well.
        ++calls_.titles;
        if (calls_.title_throws) throw std::runtime_error("title service down");
        return calls_.title;
    }
    std::string chat(const std::string&, const std::vector<llm::Message>&) override { return ""; }
    LlmCalls& calls_;
};

// 60 characters long, above the 50 needed for a title or for minutes, although each character
// takes three bytes in UTF-8.
const std::string LONG_TEXT = "来期の予算について営業部と開発部で確認しました。次回までに見積もりを出します。担当は田中さんです。よろしくお願いします。";

// Each test gets its own folders, store, scripts and recorded events. The service is built on
// first use and then kept, so several runs within one test share its state.
class Pipeline : public ::testing::Test, protected test::StoreEnv {
protected:
    void SetUp() override {
        test::write_file(dir / "model.bin", "weights");
        config.set_vad_filter(false);  // the fixtures are tones, not speech
        // The times fall into the three ten-second tones of two_voices(), so diarization should
        // give the speakers A, B, A. Together the texts have 60 characters, enough for a title to
        // be requested.
        backend->segments = {{0.0, 9.5, "来期の予算について営業部と開発部で確認しました。"},
                             {10.5, 19.0, "次回までに見積もりを出します。よろしくお願いします。"},
                             {21.0, 29.0, "担当は田中さんです。"}};
        transcriber.load_model(model());  // loaded once; later loads of the same name only notify
    }
    std::string model() const { return (dir / "model.bin").string(); }
    TranscriptionService& service() {
        if (!service_) {
            service_ = std::make_unique<TranscriptionService>(
                config, transcriber, &history,
                TranscriptionService::Options{.bus = &bus,
                                              .diarization = &diarizer,
                                              .make_client = [this](const std::string&) {
                                                  return std::make_unique<ScriptedClient>(llm_calls);
                                              },
                                              .records_dir = dir / "records",
                                              .frames_dir = dir / "frames"});
        }
        return *service_;
    }
    // A-B-A: two tones as two voices, 10 s each.
    fs::path two_voices(const std::string& name = "aba.wav") {
        // The ":" starts a new sox effects chain whose sound is appended, giving one 30-second
        // file. Calling this again with the same name writes the same file again.
        const auto file = dir / name;
        test::run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", file.string(), "synth", "10", "sine", "180", "vol", "0.5",
                           ":", "synth", "10", "sine", "700", "vol", "0.5", ":", "synth", "10", "sine", "180", "vol", "0.5"});
        return file;
    }
    // Declared before the subscriptions whose callbacks fill them, so that they are destroyed
    // after them.
    std::vector<std::string> statuses;
    std::vector<double> progress;
    std::vector<TranscriptionFinished> finished;

    Subscription s1 = bus.on_status([this](const std::string& s) { statuses.push_back(s); });
    Subscription s2 = bus.on_progress([this](double f) { progress.push_back(f); });
    Subscription s3 = bus.on_finished([this](const TranscriptionFinished& f) { finished.push_back(f); });
    // Points the release downloads at the local machine, so a test without diarization models
    // fails to get them instead of depending on the network.
    test::ScopedEnv releases{"KESMIRA_MODEL_RELEASES_URL", "http://127.0.0.1:9/releases"};
    ModelRegistry registry_of_models;
    speech::ModelManager models{dir / "models", &registry_of_models};
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    speech::WhisperTranscriber transcriber{{.cache_dir = dir / "cache", .models = &models, .backend = backend}};
    speech::SpeakerDiarization diarizer{{.models = &models,
                                         .worker_command = {"/proc/self/exe"},
                                         .worker_environment = {{"KESMIRA_TEST_HELPER", "diarize-worker"}}}};
    LlmCalls llm_calls;
    // Declared last and so destroyed first, since it refers to the transcriber, the diarizer and
    // the call script above.
    std::unique_ptr<TranscriptionService> service_;
};

}  // namespace

TEST(SanitizeFilename, ExamplesAndJapanese) {
    struct Case {
        std::string input, output;
    };
    // Pairs of dots are replaced from the left: "a...b" turns its first two dots into "_" and
    // keeps the third, giving "a_.b". In "../../etc" two pairs and two slashes make four
    // underscores. Control characters vanish, while spaces and a final dot are trimmed from the
    // ends. The "\x7f" literal is split from "b" because b is a hex digit and would be read as
    // part of the escape.
    for (const Case& c : {Case{"a..b", "a_b"}, Case{"a...b", "a_.b"}, Case{"....", "__"}, Case{" name. ", "name"},
                          Case{"営業/定例 会議", "営業_定例 会議"}, Case{"   ", ""}, Case{"", ""},
                          Case{"a\x01\x1f\x7f" "b", "ab"}, Case{"x:y*z?\"<>|\\", "x_y_z______"},
                          Case{"../../etc", "____etc"}}) {
        EXPECT_EQ(sanitize_filename(c.input), c.output) << c.input;
    }
    // Few enough bytes for a file name with its affixes, cut between characters.
    EXPECT_EQ(sanitize_filename(std::string(150, 'a')), std::string(100, 'a'));  // at most 100 characters
    std::string long_name;
    for (int i = 0; i < 150; ++i) long_name += "議";
    const auto japanese = sanitize_filename(long_name);
    // 100 of these characters would take 300 bytes, so here the byte limit applies before the
    // character limit. Reaching it exactly is possible only because it is a multiple of three.
    EXPECT_EQ(japanese.size(), MAX_NAME_PART_BYTES);
    EXPECT_EQ(drop_invalid_utf8(japanese), japanese);
    std::string straddling;
    for (int i = 0; i < 49; ++i) straddling += "議";  // 147 bytes
    // 147 bytes plus "aa" make 149; the next character would bring it to 152, over the limit, so
    // it is dropped whole and the name ends one byte short.
    EXPECT_EQ(sanitize_filename(straddling + "aa議"), straddling + "aa");
}

// The turn sharing the most time with a segment wins; without any overlap the segment's midpoint
// decides, and failing that the speaker is 0.
TEST(SpeakerMerge, LargestOverlapThenMidpointThenZero) {
    using speech::SpeakerTurn;
    const std::vector<SpeakerTurn> turns{{0, 11, 0, ""}, {11, 20, 1, ""}, {30, 40, 2, ""}};
    struct Case {
        double start, end;
        int speaker;
    };
    // 10-12 shares one second each with speakers 0 and 1, and 19-31 one second each with 1 and 2;
    // both ties go to the earlier turn. 35-35 has no length and so no overlap, but its midpoint
    // lies in the last turn. 50-60 meets nothing and gets 0.
    for (const Case& c : {Case{10, 12, 0}, Case{12, 14, 1}, Case{35, 35, 2}, Case{50, 60, 0}, Case{19, 31, 1}}) {
        const auto merged = merge_segments_with_speakers({{c.start, c.end, "x", std::nullopt}}, turns);
        ASSERT_EQ(merged.size(), 1u);
        EXPECT_EQ(merged[0].speaker, c.speaker) << c.start << "-" << c.end;
    }
    const std::vector<Segment> segments{{1, 2, "x", std::nullopt}};
    EXPECT_EQ(merge_segments_with_speakers(segments, {}), segments);  // no turns: no speaker field
}

TEST_F(Pipeline, AFileBecomesAStoredMeetingWithSpeakersTitleAndCategory) {
    // With the models already in place, diarization runs for real in the worker process.
    test::write_diarization_models(models.base_dir());
    const auto file = two_voices();
    std::vector<double> callback_fractions;
    const auto result = service().transcribe_file_sync(
        file, model(), {.project_name = "営業/定例", .progress_callback = [&](double f) { callback_fractions.push_back(f); },
                        .use_diarization = true});

    ASSERT_EQ(result.segments.size(), 3u);
    // Only equality is checked, since which number a voice receives does not matter.
    EXPECT_EQ(result.segments[0].speaker, result.segments[2].speaker);
    EXPECT_NE(result.segments[0].speaker, result.segments[1].speaker);
    // The whole list is compared, so an added, lost or reordered status breaks this test. The
    // loading text appears even though SetUp already loaded the model.
    EXPECT_EQ(statuses, (std::vector<std::string>{"モデル読み込み中 (GPU=False)...", "文字起こし実行中...",
                                                  "話者分離実行中...", "タイトル自動生成中..."}));
    EXPECT_FALSE(progress.empty());
    // The caller's callback and the bus must receive the same fractions in the same order.
    EXPECT_EQ(callback_fractions, progress);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].meeting_id, result.meeting_id);

    const auto stored = history.get_meeting(result.meeting_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, "予算会議 (aba.wav)");
    EXPECT_EQ(stored->category, "定例");
    // The slash in the project name would otherwise create a nested folder; the cleaned name is
    // used both in the store and on disk.
    EXPECT_EQ(stored->project_name, "営業_定例");
    EXPECT_EQ(stored->model_info, model());
    EXPECT_EQ(stored->audio_path, (dir / "records" / "営業_定例" / "aba.wav").string());
    EXPECT_EQ(test::read_file(*stored->audio_path), test::read_file(file));
    ASSERT_TRUE(stored->segments);
    EXPECT_EQ(*stored->segments, result.segments);
}

// A finished transcription is stored whatever becomes of the copy into the records folder.
TEST_F(Pipeline, TheWorkIsStoredWhenTheSourceGoesOrNoCopyCanBeMade) {
    struct Case {
        const char* name;
        const char* project;
        bool source_deleted_during_transcription;
        bool copy_possible;
    };
    test::write_file(dir / "records" / "blocked", "");  // a file where the project's folder would go
    for (const Case& c : {Case{"source deleted once the work began", "normal", true, true},
                          Case{"records folder cannot be made", "blocked", false, false}}) {
        SCOPED_TRACE(c.name);
        statuses.clear();
        const auto file = two_voices(std::string(c.project) + ".wav");
        // Read before the run, because the first case deletes the file and there would be nothing
        // left to compare the copy with.
        const std::string original = test::read_file(file);
        // Called when decoding starts. The first case can only pass if the service no longer needs
        // the source by then.
        backend->on_run = [&] {
            if (c.source_deleted_during_transcription) fs::remove(file);
        };
        const auto result = service().transcribe_file_sync(file, model(), {.project_name = c.project});
        // The hook refers to locals of this loop round, so it must not stay installed after they
        // are gone.
        backend->on_run = [] {};
        const auto stored = history.get_meeting(result.meeting_id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->transcript, result.transcript);
        EXPECT_FALSE(result.transcript.empty());
        // A failed copy does not throw: it is reported in the result and as a warning status, and
        // the meeting is stored all the same.
        EXPECT_EQ(result.copy_error.has_value(), !c.copy_possible);
        const bool warned = std::any_of(statuses.begin(), statuses.end(), [](const std::string& s) {
            return s.starts_with("⚠️ 録音ファイルを記録フォルダにコピーできませんでした");
        });
        EXPECT_EQ(warned, !c.copy_possible);
        if (c.copy_possible) {
            EXPECT_EQ(stored->audio_path, (dir / "records" / c.project / file.filename()).string());
            EXPECT_EQ(test::read_file(*stored->audio_path), original);
        } else {
            EXPECT_EQ(stored->audio_path, file.string());  // the original, while it lasts
        }
    }
}

TEST_F(Pipeline, FailuresAreAnnouncedAndStoreNothing) {
    const auto missing = dir / "absent.wav";
    try {
        service().transcribe_file_sync(missing, model());
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "File not found: " + missing.string());
    }
    // The failure is published as a status in addition to the exception, so listeners on the bus
    // learn of it too.
    EXPECT_EQ(statuses.back(), "❌ 文字起こし失敗");

    // Cancelled while transcribing: nothing stored, no copy made.
    std::atomic<bool> cancel{false};
    backend->on_run = [&] { cancel = true; };
    const auto file = two_voices();
    EXPECT_THROW(service().transcribe_file_sync(file, model(), {.cancel = &cancel}), speech::TranscriptionCancelled);
    EXPECT_EQ(history.count_meetings(), 0);
    // その他 is the folder for recordings without a project, where this run's copy would have been.
    EXPECT_FALSE(fs::exists(dir / "records" / "その他" / "aba.wav"));
    EXPECT_TRUE(finished.empty());
}

// Offline, a model that is not in the cache cannot be had: each try fails after the copy.
TEST_F(Pipeline, AFailedAttemptTakesItsCopyAlongAndLeavesStoredRecordingsAlone) {
    const auto stored = service().transcribe_file_sync(two_voices(), model());
    const fs::path kept = *history.get_meeting(stored.meeting_id)->audio_path;
    const fs::path folder = dir / "records" / "その他";
    ASSERT_EQ(kept, folder / "aba.wav");

    fs::create_directories(dir / "elsewhere");
    const auto other = dir / "elsewhere" / "aba.wav";
    test::run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", other.string(), "synth", "3", "sine", "440"});
    // The first source shares its name with the stored recording, so its copy needs another name;
    // trying it twice shows that leftovers do not pile up. The last source is the stored recording
    // itself, which cleaning up after the failure must not delete.
    for (const fs::path& source : {other, other, kept}) {
        EXPECT_THROW(service().transcribe_file_sync(source, "tiny"), std::exception) << source;
        EXPECT_EQ(statuses.back(), "❌ 文字起こし失敗");
    }
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<fs::path>{kept});
    // The surviving file still has the content of the first recording, so no attempt wrote over
    // it.
    EXPECT_EQ(test::read_file(kept), test::read_file(dir / "aba.wav"));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_EQ(history.count_meetings(), 1);
}

TEST_F(Pipeline, ALongJapaneseProjectNameBecomesAFolderTheFileSystemTakes) {
    std::string long_project;
    // 300 bytes in UTF-8, more than the 255 that common Linux file systems allow for one name.
    for (int i = 0; i < 100; ++i) long_project += "営";
    const auto result = service().transcribe_file_sync(two_voices(), model(), {.project_name = long_project});
    const auto stored = history.get_meeting(result.meeting_id);
    // The stored name is the shortened one, so the folder can be found from the meeting alone.
    EXPECT_EQ(stored->project_name, clean_project_name(long_project));
    EXPECT_TRUE(fs::is_directory(dir / "records" / *stored->project_name));
}

// Speaker labels are optional: when they cannot be made, the run warns, logs the failure and still
// stores the segments without speakers.
TEST_F(Pipeline, ADiarizationFailureOnlyDropsTheSpeakers) {
    // No models and no way to download them.
    const auto result = service().transcribe_file_sync(two_voices(), model(), {.use_diarization = true});
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(),
                            [](const std::string& s) { return s.starts_with("⚠️ 話者分離スキップ: モデルの準備に失敗: "); }));
    for (const auto& segment : *history.get_meeting(result.meeting_id)->segments) EXPECT_FALSE(segment.speaker);
    EXPECT_TRUE(log.has("Diarization failed, continuing without speaker labels"));
}

TEST_F(Pipeline, TitleAndCategoryRules) {
    // Under 50 characters: no title asked for, the category still is.
    backend->segments = {{0, 2, "短い会話です。"}};
    auto result = service().transcribe_file_sync(two_voices("short.wav"), model());
    auto stored = history.get_meeting(result.meeting_id);
    EXPECT_EQ(stored->title, "ファイル文字起こし: short.wav");
    EXPECT_EQ(llm_calls.titles, 0);
    EXPECT_EQ(llm_calls.categories, 1);

    // A given category is kept and not asked for.
    backend->segments = {{0, 9, LONG_TEXT}};
    result = service().transcribe_file_sync(two_voices("given.wav"), model(), {.category = "人事"});
    EXPECT_EQ(history.get_meeting(result.meeting_id)->category, "人事");
    // Still one, from the first run: the counters add up over the whole test.
    EXPECT_EQ(llm_calls.categories, 1);

    // A title that throws: the category is not asked for and stays empty.
    llm_calls.title_throws = true;
    result = service().transcribe_file_sync(two_voices("throws.wav"), model());
    stored = history.get_meeting(result.meeting_id);
    EXPECT_EQ(stored->title, "ファイル文字起こし: throws.wav");
    EXPECT_EQ(stored->category, "");
    // The title is requested first, and its exception skips the category request of the same run,
    // so the count does not move.
    EXPECT_EQ(llm_calls.categories, 1);
    EXPECT_TRUE(log.has("AI Title/Category generation failed during file transcription."));

    // The model: the last one chosen for the provider, else a preferred one the provider lists.
    EXPECT_EQ(service()._get_best_llm_model("ollama_local"), "gemma4:e2b");
    EXPECT_EQ(service()._get_best_llm_model("unknown_provider"), "gemma-4-31b-it");
}

TEST_F(Pipeline, CopiesNeverReplaceAnotherMeetingsRecording) {
    // An empty project name lands in the same folder as no project name at all, as the next run
    // shows.
    const auto first = service().transcribe_file_sync(two_voices(), model(), {.project_name = ""});
    const fs::path stored_first = *history.get_meeting(first.meeting_id)->audio_path;
    EXPECT_EQ(stored_first, dir / "records" / "その他" / "aba.wav");

    // Another file of the same name: a numbered copy, the first recording untouched.
    fs::create_directories(dir / "elsewhere");
    test::run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", (dir / "elsewhere" / "aba.wav").string(), "synth", "3",
                       "sine", "440"});
    const auto second = service().transcribe_file_sync(dir / "elsewhere" / "aba.wav", model());
    // The number goes before the extension, so the copy keeps its file type.
    EXPECT_EQ(*history.get_meeting(second.meeting_id)->audio_path, (dir / "records" / "その他" / "aba (2).wav").string());
    EXPECT_EQ(test::read_file(stored_first), test::read_file(dir / "aba.wav"));

    // A file chosen from its own project folder is not copied onto itself.
    const auto third = service().transcribe_file_sync(stored_first, model());
    EXPECT_EQ(*history.get_meeting(third.meeting_id)->audio_path, stored_first.string());
    EXPECT_FALSE(fs::exists(dir / "records" / "その他" / "aba (3).wav"));
}

TEST_F(Pipeline, VideoFramesEveryTenSecondsInAFolderOfTheirOwn) {
    // The upper-case extension must be recognised as a video too.
    const auto video = dir / "Meeting.MP4";
    test::run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                       "-f", "lavfi", "-i", "sine=frequency=300", "-t", "25", "-pix_fmt", "yuv420p", "-shortest",
                       video.string()});
    const auto result = service().transcribe_file_sync(video, model(), {.use_visual = true});
    ASSERT_EQ(result.visual_contexts.size(), 3u);
    // 25 seconds of video give frames at 0, 10 and 20; the next one, at 30, would lie past the
    // end.
    const double times[] = {0.0, 10.0, 20.0};
    const char* names[] = {"frame_0.0s.jpg", "frame_10.0s.jpg", "frame_20.0s.jpg"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(result.visual_contexts[i].timestamp_sec, times[i]);
        EXPECT_EQ(fs::path(result.visual_contexts[i].image_path).filename(), names[i]);
        EXPECT_EQ(test::read_file(result.visual_contexts[i].image_path).substr(0, 2), "\xFF\xD8");  // JPEG
    }
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "映像コンテキスト抽出中..."), statuses.end());
    const auto stored = history.get_visual_context(result.meeting_id);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].image_path, result.visual_contexts[1].image_path);

    // A second extraction writes elsewhere: the first meeting's frames stay what they were.
    const auto again = service().extract_visual_frames(video);
    ASSERT_EQ(again.size(), 3u);
    // Frame names contain only the time, so two extractions into one folder would overwrite each
    // other.
    EXPECT_NE(fs::path(again[0].image_path).parent_path(), fs::path(result.visual_contexts[0].image_path).parent_path());

    // Not a video name: no frames, no status.
    statuses.clear();
    const auto audio = service().transcribe_file_sync(two_voices("talk.mp3.wav"), model(), {.use_visual = true});
    EXPECT_TRUE(audio.visual_contexts.empty());
    EXPECT_EQ(std::find(statuses.begin(), statuses.end(), "映像コンテキスト抽出中..."), statuses.end());
    // A file that is no video at all gives no frames and no exception.
    test::write_file(dir / "fake.mkv", "not a video");
    EXPECT_TRUE(service().extract_visual_frames(dir / "fake.mkv").empty());
}

TEST_F(Pipeline, MinutesForAStoredMeeting) {
    const auto result = service().transcribe_file_sync(two_voices(), model());
    try {
        // Four characters: refused with an exception before any model is asked, and the message is
        // meant for the user.
        service().generate_minutes_for_meeting(result.meeting_id, "短すぎる");
        FAIL() << "expected a refusal";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "文字起こしデータが不足しています(50文字以上必要です)。");
    }
    // The call below names no provider, yet uses the model remembered here for ollama_local.
    config.set_last_model("gemma3:4b", "ollama_local");
    EXPECT_EQ(service().generate_minutes_for_meeting(result.meeting_id, LONG_TEXT), "# 議事録");
    EXPECT_EQ(llm_calls.minutes_models.back(), "gemma3:4b");
    const auto stored = history.get_meeting(result.meeting_id);
    // The minutes are returned and also saved with the name of the model that wrote them.
    EXPECT_EQ(stored->minutes, "# 議事録");
    EXPECT_EQ(stored->minutes_model, "gemma3:4b");
}
