/*
 * Drives live transcription from fed samples to the stored meeting, first with scripted parts and
 * later with the built program. The fixture tests push pieces into ManualRecorder, the manager or
 * the whole service cuts them into utterances, ScriptedBackend answers the decodes, and the
 * results are read back from the bus, the history database and the recorded decode options. Much
 * of this happens on other threads, so the usual order is start, feed, stop, wait for the
 * finalisation, then check; checks made earlier poll a condition and lock what the handlers write.
 * The command tests run the program as a child process against a sound server, and those that need
 * one skip themselves when it is not there.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include <condition_variable>
#include <csignal>
#include <map>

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

// Samples per second of the fed streams; the conversions between seconds and samples in the
// helpers go through it.
constexpr int RATE = 16000;

// Rounded, not truncated: a product that lands a hair under a whole number would otherwise lose a
// sample, and the exact sample counts below would no longer match. 0.5 s gives 8000.
size_t samples_of(double seconds) { return static_cast<size_t>(std::llround(seconds * RATE)); }

// A recorder the test feeds as a stream: each piece goes on where the last one ended.
class ManualRecorder : public capture::BaseRecorder {
public:
    // The chunk folder is handed to the base class; the pieces themselves go straight into the
    // queue and are not written there by this class.
    ManualRecorder() : BaseRecorder(fs::temp_directory_path() / "kesmira-manual-chunks", 0, 0) {}
    // Opens no device and starts no thread: nothing arrives until the test gives it.
    void start() override { is_recording_ = true; }
    // Queues one piece together with its position in the stream. After 40000 samples (2.5 s) the
    // next piece is queued at position 40000, so consecutive pieces leave no hole and no overlap
    // on the time line.
    void give_samples(std::vector<float> samples) {
        // Taken before the move below, which leaves the vector without its samples; counted
        // afterwards, the position would not advance.
        const auto count = static_cast<std::int64_t>(samples.size());
        chunk_queue.push({std::move(samples), next_});
        next_ += count;
    }
    // A flat level: speech to the level gate when loud enough.
    void give(double seconds, float level = 0.3f) { give_samples(std::vector<float>(samples_of(seconds), level)); }
    // Makes the protected report of the base class reachable. The call runs on the test's own
    // thread, and its test reads the statuses right after it without waiting.
    void fail_mp3(const std::string& reason) { report_mp3_failure(reason); }

protected:
    const char* class_name() const override { return "ManualRecorder"; }

private:
    // Position of the next piece, in samples from the start of the recording. It only grows, so
    // one recorder stands for one continuous stream.
    std::int64_t next_ = 0;
};

// Whisper as a script: each final run answers with the next list of segments (or, when the script
// is spent, two segments over the clip that overlap each other and run past its end); a text-only
// run (provisional text) answers `provisional`. Paused, it holds every run until resumed: a model
// slower than the recording. It keeps the options of every run.
struct ScriptedBackend : speech::WhisperBackend {
    // Held by a run from the moment it is noted until its answer is chosen, except while it waits
    // for the resume. Runs therefore take their answers one at a time, and the readers below see
    // whole entries.
    std::mutex mutex;
    std::condition_variable resumed;
    bool paused = false;
    // Runs that have entered but not yet passed the wait. As the mutex is released in between only
    // by the wait itself, another thread that reads 1 here knows that a run is being held.
    int running = 0;
    std::vector<std::vector<speech::EngineSegment>> answers;
    // Index of the next scripted answer. Provisional runs and runs answered by `answer_for` do not
    // move it, so the list stays in step with the finals.
    size_t next = 0;
    std::string provisional = "途中まで";
    // When set, it replaces the list for the runs with timestamps and can choose by the options,
    // for example by the size of the encoder window.
    std::function<std::vector<speech::EngineSegment>(const speech::DecodeOptions&, double seconds)> answer_for;
    std::vector<speech::DecodeOptions> runs;
    // Clip length of each run, pushed together with its options, so that both lists share their
    // indexes.
    std::vector<double> run_seconds;
    // Holds the runs that reach the wait from now on; one that has already passed it still
    // answers.
    void pause() {
        std::lock_guard lock(mutex);
        paused = true;
    }
    // The flag changes under the mutex, so a run cannot test it, miss the change and then sleep
    // through the notification. The notification comes after the unlock, so a woken run need not
    // queue behind this thread for the mutex.
    void resume() {
        {
            std::lock_guard lock(mutex);
            paused = false;
        }
        resumed.notify_all();
    }
    // Lets a test wait until a run is really inside the engine before it feeds more.
    int runs_waiting() {
        std::lock_guard lock(mutex);
        return running;
    }
    // A copy taken under the lock, so the caller can walk through it while further runs are added.
    std::vector<speech::DecodeOptions> runs_so_far() {
        std::lock_guard lock(mutex);
        return runs;
    }
    // Keeps a plain pointer to the backend, which therefore has to outlive the models it loads.
    // The fixture holds the backend in a shared pointer declared ahead of the transcriber and the
    // service.
    struct Model : speech::WhisperModel {
        ScriptedBackend* owner;
        explicit Model(ScriptedBackend* o) : owner(o) {}
        // Notes the run, waits while paused, then picks the answer: cancelled, provisional,
        // `answer_for`, the next of the list, or the default pair, in that order.
        speech::DecodeOutput run(const std::vector<float>& samples, const speech::DecodeOptions& options,
                                 const std::function<void(const speech::EngineSegment&)>& on_segment,
                                 const std::atomic<bool>* cancel) override {
            const double seconds = static_cast<double>(samples.size()) / RATE;
            std::vector<speech::EngineSegment> answer;
            {
                std::unique_lock lock(owner->mutex);
                // Noted before the wait, so a run that is still held already appears in the list.
                owner->runs.push_back(options);
                owner->run_seconds.push_back(seconds);
                ++owner->running;
                owner->resumed.wait(lock, [this] { return !owner->paused; });
                --owner->running;
                // Looked at after the wait only: a run cancelled while paused ends at the resume,
                // and it uses up no scripted answer.
                if (cancel != nullptr && cancel->load()) throw speech::TranscriptionCancelled();
                // A run without timestamps is the sign of provisional text; it gets one segment
                // over the whole clip.
                if (options.no_timestamps) {
                    answer = {{0.0, seconds, owner->provisional}};
                } else if (owner->answer_for) {
                    answer = owner->answer_for(options, seconds);
                } else if (owner->next < owner->answers.size()) {
                    answer = owner->answers[owner->next++];
                } else {
                    // For a clip of 2 s this gives 0 to 1.2 s and 0.8 to 4.0 s: an overlap of 0.4
                    // s and 2 s past the end. The checks of the time line pass only if the code
                    // under test trims both.
                    answer = {{0.0, seconds * 0.6, "前半の文。"}, {seconds * 0.4, seconds + 2.0, "後半の文。"}};
                }
            }
            // The mutex is free again here, so whatever the callback sets off may ask the backend
            // for its state without a deadlock.
            for (const auto& s : answer) on_segment(s);
            return {"ja"};
        }
    };
    // Ignores path, device and compute type, which is why the model file of the fixture can hold
    // any bytes.
    std::unique_ptr<speech::WhisperModel> load(const fs::path&, speech::Device, speech::ComputeType) override {
        return std::make_unique<Model>(this);
    }
    bool has_gpu_backend() override { return false; }
};

// Answers at once with fixed texts, so finalising a meeting needs no language model server.
// Minutes and chat come back empty.
struct TitleClient : llm::BaseLLMClient {
    std::vector<std::string> get_available_models() override { return {"m"}; }
    std::string generate_minutes(const std::string&, const std::string&, const llm::VisualContexts&) override { return ""; }
    std::string extract_category(const std::string&, const std::string&) override { return "定例"; }
    std::string generate_title(const std::string&, const std::string&) override { return "予算会議"; }
    std::string chat(const std::string&, const std::vector<llm::Message>&) override { return ""; }
};

const std::string SENTENCE = "来期の予算について営業部と開発部で確認しました。次回までに見積もりを出します。";

// Speech made with espeak-ng, as 16 kHz samples trimmed to where it is audible (made once each).
const std::vector<float>& spoken(const std::string& text) {
    // Held through the whole synthesis, so two callers asking for the same text do not both make
    // it. The returned references stay good after the unlock because a std::map does not move its
    // entries and nothing is erased.
    static std::mutex mutex;
    static std::map<std::string, std::vector<float>> made;
    static test::TempDir dir;
    std::lock_guard lock(mutex);
    auto found = made.find(text);
    if (found != made.end()) return found->second;
    // The number of clips made so far names the file; as entries are never removed, no name comes
    // twice.
    const auto wav = dir / ("s" + std::to_string(made.size()) + ".wav");
    test::run_or_fail({"espeak-ng", "-w", wav.string(), text});
    auto samples = speech::decode_audio_16k_mono(wav);
    // Trimming at this level removes the quiet edges of the synthesised file. Left in, they would
    // lengthen the pauses that the cutting test sets to a tenth of a second.
    const auto loud = [](float v) { return std::fabs(v) > 0.01f; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    // `base()` of the reverse iterator points one past the last loud sample. For {0, 0.2, 0, 0.3,
    // 0} the range runs from index 1 up to, but not including, 4, and the quiet sample in the
    // middle stays.
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    // With no loud sample `first` is the end and `last` the beginning; taking the larger of the
    // two makes that an empty clip instead of a reversed range.
    return made.emplace(text, std::vector<float>(first, std::max(first, last))).first->second;
}

// A stream put together from pieces, with the places of its speech.
struct Stream {
    std::vector<float> samples;
    struct Speech {
        double start_s, end_s;
    };
    // Where each spoken clip lies, in seconds from the start of the stream and in the order it was
    // said. Pauses leave no entry, so a silent stream has an empty list.
    std::vector<Speech> speech;
    // Appends the clip and notes its span. Each step returns the stream itself, so a case can be
    // written as one chain.
    Stream& say(const std::string& text) {
        const auto& clip = spoken(text);
        // Read before the insert, as `seconds()` follows from the number of samples: start and end
        // are the lengths before and after the clip.
        const double start = seconds();
        samples.insert(samples.end(), clip.begin(), clip.end());
        speech.push_back({start, seconds()});
        return *this;
    }
    // Digital silence, exactly as long as asked for. It lets the test set the distance between two
    // sentences.
    Stream& pause(double s) {
        samples.insert(samples.end(), samples_of(s), 0.0f);
        return *this;
    }
    double seconds() const { return static_cast<double>(samples.size()) / RATE; }
};

// What the bus carried: final and provisional texts.
struct LiveTexts {
    // The handlers may run on the manager's threads, so the lists are filled under this lock. A
    // test that looks at them while the recording still runs has to take it too.
    std::mutex mutex;
    std::vector<LiveText> finals, provisionals;
    std::vector<Segment> segments;
    // Declared after the lists and the mutex, and so destroyed before them: members go in reverse
    // order, and the handlers write into those lists.
    Subscription a, b;
    // Both handlers capture `this`, so the object has to stay where it was built for as long as it
    // is subscribed. Texts and segments come over separate events and are kept apart.
    explicit LiveTexts(AppEventBus& bus)
        : a(bus.on_live_text([this](const LiveText& t) {
              std::lock_guard lock(mutex);
              (t.provisional ? provisionals : finals).push_back(t);
          })),
          b(bus.on_segment([this](const Segment& s) {
              std::lock_guard lock(mutex);
              segments.push_back(s);
          })) {}
    // Counted under the lock, for the conditions that poll it from the test's thread.
    size_t final_count() {
        std::lock_guard lock(mutex);
        return finals.size();
    }
};

// The spans of the finals are in order, never overlap, and stay inside the stream.
void expect_spans_in_order(const std::vector<LiveText>& finals, double stream_s) {
    // Starts at zero, so the first final is also checked not to begin before the stream.
    double last_end = 0.0;
    for (size_t i = 0; i < finals.size(); ++i) {
        // Ids count from 1 without a hole: a dropped, doubled or reordered final shows up here
        // even when its times look right.
        EXPECT_EQ(finals[i].utterance_id, static_cast<std::int64_t>(i + 1));
        // 0.005 s are 80 samples at 16 kHz, room for rounding in the times but far less than a
        // real overlap.
        EXPECT_GE(finals[i].audio_start_s, last_end - 0.005) << i;
        EXPECT_GT(finals[i].audio_end_s, finals[i].audio_start_s) << i;
        EXPECT_LE(finals[i].audio_end_s, stream_s + 0.005) << i;
        last_end = finals[i].audio_end_s;
    }
}

// Stored or published segments stand in time order and never overlap.
void expect_time_line(const std::vector<Segment>& segments) {
    for (size_t i = 0; i < segments.size(); ++i) {
        // A segment of no length is allowed, one that ends before it starts is not.
        EXPECT_LE(segments[i].start, segments[i].end) << i;
        if (i > 0) {
            // Neighbours may touch, and there is no tolerance here: the default answers of the
            // scripted backend overlap by a fifth of the clip and have to be separated exactly.
            EXPECT_GE(segments[i].start, segments[i - 1].end) << i;
        }
    }
}

// Real store, service, manager and transcriber around a scripted engine, recorder and title
// client. `dir`, `config`, `bus`, `history` and `log` come from StoreEnv. The order of the members
// matters: each is built after what it points to and destroyed before it.
class Live : public ::testing::Test, protected test::StoreEnv {
protected:
    void SetUp() override {
        // The content does not matter, as the scripted backend does not read it.
        test::write_file(dir / "model.bin", "weights");
        config.set_vad_filter(false);  // the fed pieces are flat levels, not speech
    }
    std::string model() const { return (dir / "model.bin").string(); }
    // The recorder made here is always a ManualRecorder, and `recorder()` relies on that. The
    // minimum length is zero by default, so that recordings of a few seconds are kept unless a
    // test asks otherwise.
    TranscriptionService::Options options(double min_recording_s = 0.0) {
        return {.bus = &bus,
                .make_client = [](const std::string&) { return std::make_unique<TitleClient>(); },
                .records_dir = dir / "records",
                .make_recorder = [](const std::string&, const fs::path&) { return std::make_unique<ManualRecorder>(); },
                .visual_capture = false,
                .min_recording_s = min_recording_s};
    }
    // Built at the first call, and the argument counts at that call only. A test that wants
    // another minimum, such as 30 s, has to pass it the first time; later calls return the same
    // service whatever they pass.
    TranscriptionService& service(double min_recording_s = 0.0) {
        if (!service_) {
            service_ = std::make_unique<TranscriptionService>(config, transcriber, &history, options(min_recording_s));
        }
        return *service_;
    }
    // Valid only while a live recorder exists, since its pointer is dereferenced, and the cast
    // holds because `options()` makes no other kind.
    ManualRecorder& recorder() { return static_cast<ManualRecorder&>(*service().live_recorder()); }
    // A manager of its own, fed by the test.
    std::unique_ptr<LiveTranscriptionManager> manager(speech::SpeechDetector* detector = nullptr) {
        // Goes around the service: the test feeds the manager and takes text and segments straight
        // from its `stop()`. Without a detector the flat levels are judged by the level gate, with
        // one the generated speech is judged as speech.
        auto made = std::make_unique<LiveTranscriptionManager>(
            transcriber, model(), false, nullptr, "system", fs::path(), std::string("ja"),
            LiveManagerOptions{.bus = &bus,
                               .speech_detector = detector,
                               .make_recorder = [](const std::string&, const fs::path&) {
                                   return std::make_unique<ManualRecorder>();
                               }});
        // Started before it is handed out, so the caller can feed it at once.
        made->start();
        return made;
    }
    // The same cast as in `recorder()`, for a manager made by `manager()` above.
    static ManualRecorder& fed(LiveTranscriptionManager& m) { return static_cast<ManualRecorder&>(m.recorder()); }

    std::vector<std::string> statuses;
    std::vector<TranscriptionFinished> finished;
    // Guards the two lists above, which the handlers below may fill from the service's threads.
    std::mutex events_mutex;
    Subscription s1 = bus.on_status([this](const std::string& s) {
        std::lock_guard lock(events_mutex);
        statuses.push_back(s);
    });
    Subscription s2 = bus.on_finished([this](const TranscriptionFinished& f) {
        std::lock_guard lock(events_mutex);
        finished.push_back(f);
    });
    // The registry comes before the manager that takes its address, and that one before the
    // transcriber that takes the manager's.
    ModelRegistry models_registry;
    speech::ModelManager models{dir / "models", &models_registry};
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    speech::WhisperTranscriber transcriber{{.cache_dir = dir / "cache", .models = &models, .backend = backend}};
    // Last of the members and so destroyed first, while the transcriber, the backend and the event
    // lists it may still use are alive.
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
    // The peak is the largest magnitude, whatever the sign. The squares are all 0.25, their mean
    // is 0.25 and its root 0.5; a plain mean of these samples would be 0.
    const auto levels = chunk_levels({0.5f, -0.5f, 0.5f, -0.5f});
    EXPECT_FLOAT_EQ(levels.peak, 0.5f);
    EXPECT_DOUBLE_EQ(levels.rms, 0.5);
}

// The real detector on generated speech: where utterances begin and end.
TEST_F(Live, SpeechIsCutAtItsPauses) {
    speech::SpeechDetector detector;
    // The rest means nothing without a working detector, so a problem in loading it ends the test
    // here with its own message.
    ASSERT_EQ(detector.problem(), std::nullopt);
    const std::string a = "The budget for the next quarter is still open.";
    const std::string b = "Please send your estimates by Friday.";
    const std::string monologue =
        "and then we looked at the numbers of the last quarter and the numbers of the quarter before that and the "
        "sales team said that the new customers in the north came in later than planned and that the old customers "
        "in the south bought more than they had bought the year before and that the whole picture is better than it "
        "looked in the spring when everyone was worried about the costs of the new office and the travel";
    struct Case {
        const char* name;
        Stream stream;
        size_t utterances;  // 0: only checked against the length limit
    };
    std::vector<Case> cases;
    // The leading 0.5 s keep the first utterance away from sample zero, so a lost offset would
    // show in its start.
    cases.push_back({"a pause ends an utterance", Stream().pause(0.5).say(a).pause(1.2).say(b).pause(1.0), 2});
    // Compare the case above: after a full sentence 1.2 s end the utterance, after one short word
    // 0.6 s do not.
    cases.push_back({"a short utterance joins the next", Stream().pause(0.5).say("Okay.").pause(0.6).say(b).pause(1.0), 1});
    // A breath between sentences is no pause for a short utterance, but ends one that has run on.
    cases.push_back({"a breath does not end a short utterance",
                     Stream().pause(0.5).say(b).pause(0.3).say("The budget is open.").pause(1.0), 1});
    cases.push_back({"a breath ends an utterance that has run on",
                     Stream()
                         .pause(0.5)
                         .say("The customer in Osaka asked for a second demonstration of the system in March.")
                         .pause(0.3)
                         .say(b)
                         .pause(1.0),
                     2});
    // One clip with no pause put in, so the length limit has to do the cutting wherever the voice
    // itself leaves no gap.
    cases.push_back({"a long monologue is cut at the length limit", Stream().pause(0.5).say(monologue).pause(1.0), 0});
    cases.push_back({"silence makes no utterance", Stream().pause(6.0), 0});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveTexts texts(bus);
        auto live = manager(&detector);
        // In blocks of 0.1 s, as the recorder delivers them.
        for (size_t at = 0; at < c.stream.samples.size(); at += 1600) {
            // The last block is shorter when the stream is no multiple of 1600 samples.
            const auto end = std::min(c.stream.samples.size(), at + 1600);
            fed(*live).give_samples({c.stream.samples.begin() + static_cast<std::ptrdiff_t>(at),
                                     c.stream.samples.begin() + static_cast<std::ptrdiff_t>(end)});
        }
        // Ends the last utterance and returns after its final has come out; the counts and the
        // lists are read only from here on.
        live->stop();
        const auto counted = live->accounting();
        EXPECT_EQ(counted.captured, static_cast<std::int64_t>(c.stream.samples.size()));
        // The two counts split the captured samples: a sample counted twice would make the sum too
        // large, a lost one too small.
        EXPECT_EQ(counted.in_utterances + counted.without_speech, counted.captured);
        const auto finals = texts.finals;
        expect_spans_in_order(finals, c.stream.seconds());
        // The silent stream ends here. Without this way out the checks below would ask for the
        // first and last of an empty list.
        if (c.stream.speech.empty()) {
            EXPECT_TRUE(finals.empty());
            EXPECT_EQ(counted.without_speech, counted.captured);
            continue;
        }
        if (c.utterances > 0) {
            ASSERT_EQ(finals.size(), c.utterances);
        }
        // Every spoken stretch lies inside the utterances, padding included.
        for (const auto& said : c.stream.speech) {
            EXPECT_LE(finals.front().audio_start_s, said.start_s);
            EXPECT_GE(finals.back().audio_end_s, said.end_s - 0.1);
        }
        // With speech ending at 3.0 s the first utterance has to end between 2.9 and 3.6 s. Both
        // cases with two utterances go through the same bounds, whether the pause is 1.2 s or 0.3
        // s.
        if (c.utterances == 2) {
            // The cut lies in the pause, just after the first sentence.
            EXPECT_GE(finals[0].audio_end_s, c.stream.speech[0].end_s - 0.1);
            EXPECT_LE(finals[0].audio_end_s, c.stream.speech[0].end_s + 0.6);
            EXPECT_LE(finals[1].audio_start_s, c.stream.speech[1].start_s);
        }
        if (c.utterances == 0) {
            EXPECT_GE(finals.size(), 2u);
            // Cutting at the limit must not cost speech: the pieces together have to cover more
            // than nine tenths of the monologue, each of them staying within the limit.
            double in_speech = 0;
            for (const auto& f : finals) {
                EXPECT_LE(f.audio_end_s - f.audio_start_s, CutterSettings{}.max_utterance_s + 0.01);
                in_speech += f.audio_end_s - f.audio_start_s;
            }
            EXPECT_GT(in_speech, (c.stream.speech[0].end_s - c.stream.speech[0].start_s) * 0.9);
        }
    }
}

// Speech with pauses, continuous speech, silence and a long stretch without a pause, through the
// whole service: every sample is accounted for once, and the stored time line holds together.
TEST_F(Live, EverySampleBelongsToExactlyOneSpanAndTheTimeLineHolds) {
    // The parts add up to 40.1 s, that is 641600 samples. It ends in sound, so the last utterance
    // is closed by the stop and not by a pause.
    std::vector<float> stream;
    const auto add = [&](double seconds, float level) { stream.insert(stream.end(), samples_of(seconds), level); };
    add(0.7, 0.0f);
    add(2.0, 0.3f);   // a sentence
    add(0.8, 0.0f);   // a pause
    add(3.1, 0.3f);   // another
    add(4.0, 0.0f);   // silence
    add(27.3, 0.3f);  // a monologue without a pause
    add(0.5, 0.0f);
    add(1.7, 0.3f);   // the last words run into the stop
    LiveTexts texts(bus);
    const auto id = service().start_live_recording(model(), "system", "ja");
    // 1234 samples do not line up with the changes of level: the first change, at 11200, falls
    // inside the tenth piece. Cuts thus have to be found within pieces, and the last piece holds
    // the 1154 samples left over.
    for (size_t at = 0; at < stream.size(); at += 1234) {
        recorder().give_samples({stream.begin() + static_cast<std::ptrdiff_t>(at),
                                 stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), at + 1234))});
    }
    // The stop alone does not promise a finished meeting; the accounting and the stored segments
    // are read after the wait below.
    service().stop_live_recording();
    service().wait_for_finalization();
    const auto counted = service().last_live_accounting();
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->captured, static_cast<std::int64_t>(stream.size()));
    EXPECT_EQ(counted->in_utterances + counted->without_speech, counted->captured);
    // Two sentences, at least three pieces of the monologue (12 s at most each), the last words.
    EXPECT_GE(counted->utterances, 6);
    expect_spans_in_order(texts.finals, static_cast<double>(stream.size()) / RATE);
    const auto stored = history.get_meeting(id);
    ASSERT_TRUE(stored && stored->segments);
    // The script has no answers here, so each utterance gets the default pair, and both halves
    // have to survive the trimming.
    EXPECT_EQ(stored->segments->size(), static_cast<size_t>(counted->utterances) * 2);
    expect_time_line(*stored->segments);
    // What was shown during the recording and what was stored are the same segments, in the same
    // order and with the same times.
    EXPECT_EQ(*stored->segments, texts.segments);
    EXPECT_GE(stored->segments->front().start, 0.0);
    EXPECT_LE(stored->segments->back().end, static_cast<double>(stream.size()) / RATE);
}

// Shows that the decision to keep or discard a meeting waits for the utterances still in the
// queue, and that stopping does not wait for the model.
TEST_F(Live, TheStopWaitsForASlowModelAndStoresEverythingTranscribed) {
    // One answer for each of the three utterances fed below, so the order of the transcript shows
    // the order of decoding.
    backend->answers = {{{0.2, 2.0, "最初の文。"}}, {{0.2, 2.0, SENTENCE}}, {{0.2, 2.0, "最後の文。"}}};
    const auto id = service().start_live_recording(model(), "system", "ja");
    recorder().give(2.5);
    recorder().give(1.0, 0.0f);
    // The first sentence has to be in the database while the recording still runs. It also makes
    // sure that its decode is over before the pause, so exactly two utterances are left.
    ASSERT_TRUE(test::wait_until([&] {
        const auto m = history.get_meeting(id);
        return m && m->transcript && m->transcript->find("最初の文。") != std::string::npos;
    }));
    // The model falls behind: two utterances wait when the stop comes.
    backend->pause();
    recorder().give(2.5);
    recorder().give(1.0, 0.0f);
    recorder().give(2.5);
    recorder().give(1.0, 0.0f);
    // Each utterance has about 2.5 s of sound, so one alone cannot pass 4 s: both are in the queue
    // when this holds.
    ASSERT_TRUE(test::wait_until([&] { return service().live_delay().backlog_s > 4.0; }));
    std::string callback_text;
    // Has to return while the model is still held, as the resume comes further down; a stop that
    // waited for the model would hang here.
    service().stop_live_recording([&](const std::string& text, const std::string&) { callback_text = text; });
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard lock(events_mutex);
        return std::count(statuses.begin(), statuses.end(), "文字起こしを仕上げています…") == 1;
    }));
    // None of two done: the utterance finished before the stop is not counted in.
    EXPECT_TRUE(test::wait_until([&] { return service().finishing_progress() == std::pair{0, 2}; }));
    EXPECT_EQ(history.get_meeting(id)->source_type, "recording");  // nothing decided yet
    backend->resume();
    service().wait_for_finalization();
    const auto stored = history.get_meeting(id);
    ASSERT_TRUE(stored) << "discarded before its utterances were transcribed";
    EXPECT_EQ(stored->source_type, "meeting");
    ASSERT_TRUE(stored->segments);
    EXPECT_EQ(stored->segments->size(), 3u);
    // Each final is followed by one space, the last one included. The later comparisons of
    // transcripts rest on the same rule.
    EXPECT_EQ(*stored->transcript, "最初の文。 " + SENTENCE + " 最後の文。 ");
    EXPECT_EQ(callback_text, *stored->transcript);
    // Once finished there is no progress any more, rather than a pair saying two of two.
    EXPECT_FALSE(service().finishing_progress());
}

// A model slower than the speech: finals come first and are never dropped, provisional work waits
// while they do, and far behind they are decoded greedily; the screen can show the delay.
TEST_F(Live, FallingBehindKeepsEveryFinalAndCatchesUpGreedily) {
    LiveTexts texts(bus);
    // Started before the pause, so the backlog below is made by the utterances alone.
    const auto id = service().start_live_recording(model(), "system", "ja");
    backend->pause();
    recorder().give(2.0);
    recorder().give(0.6, 0.0f);
    // The first utterance has to be inside the engine before the others come; it then starts with
    // nothing waiting, which is why its run is not greedy.
    ASSERT_TRUE(test::wait_until([&] { return backend->runs_waiting() == 1; }));
    for (int i = 1; i < 8; ++i) {
        recorder().give(2.0);
        recorder().give(0.6, 0.0f);
    }
    // Eight utterances of 2 s: the first held by the model, seven waiting.
    ASSERT_TRUE(test::wait_until([&] { return service().live_delay().backlog_s >= 15.9; }));
    // The delay comes from a slow model here, not from a file transcription, and the two are told
    // apart.
    EXPECT_FALSE(service().live_delay().engine_held_by_file);
    // A long utterance runs on meanwhile: no provisional text while finals wait.
    recorder().give(4.5);
    // Released with seven finals queued and a long utterance still open, the moment at which
    // provisional work could have pushed in.
    backend->resume();
    // The ninth utterance has no pause after it, so it is closed by the stop below and is not
    // waited for here.
    ASSERT_TRUE(test::wait_until([&] { return texts.final_count() == 8; }));
    service().stop_live_recording();
    service().wait_for_finalization();
    const auto runs = backend->runs_so_far();
    std::vector<bool> greedy;
    for (const auto& run : runs) {
        EXPECT_FALSE(run.no_timestamps) << "provisional work while finals were waiting";
        greedy.push_back(run.greedy);
    }
    // Eight short utterances and the long one, each decoded once: no repeat and no provisional
    // run.
    ASSERT_EQ(runs.size(), 9u);
    // 2 s running + 14 s waiting is past 10 s: greedy from the second on, until under 10 s again.
    EXPECT_FALSE(greedy[0]);
    EXPECT_TRUE(greedy[1]);
    // By now just the last 4.5 s are left, under the 10 s, so the normal decoding is back.
    EXPECT_FALSE(greedy[8]);
    const auto stored = history.get_meeting(id);
    ASSERT_TRUE(stored && stored->segments);
    // Nine finals with the default pair each.
    EXPECT_EQ(stored->segments->size(), 18u);
    expect_time_line(*stored->segments);
}

// Long speech shows what has been heard so far, replaced by the final text; the provisional text
// is never stored.
TEST_F(Live, LongSpeechShowsProvisionalTextThatTheFinalReplaces) {
    LiveTexts texts(bus);
    // The answer runs to 6 s although 4.5 s are fed, and the sentence still has to reach the
    // transcript whole.
    backend->answers = {{{0.0, 6.0, SENTENCE}}};
    backend->provisional = "来期の予算について";
    const auto id = service().start_live_recording(model(), "system", "ja");
    // No silence after it: the utterance stays open, so any text that appears now is provisional.
    recorder().give(4.0);
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(texts.mutex);
        return !texts.provisionals.empty();
    }));
    {
        std::lock_guard lock(texts.mutex);
        const auto& shown = texts.provisionals.front();
        EXPECT_EQ(shown.text, "来期の予算について");
        EXPECT_EQ(shown.utterance_id, 1);
        EXPECT_DOUBLE_EQ(shown.audio_start_s, 0.0);
        EXPECT_GE(shown.audio_end_s, PROVISIONAL_AFTER_S);
        EXPECT_TRUE(texts.finals.empty());
    }
    const auto runs = backend->runs_so_far();
    ASSERT_FALSE(runs.empty());
    // The first run was the provisional one, decoded greedily since its text is soon replaced.
    EXPECT_TRUE(runs.front().greedy);
    recorder().give(0.5);  // 4.5 s in all: one utterance, under the length limit
    // The pause closes the utterance and brings its final.
    recorder().give(1.0, 0.0f);
    ASSERT_TRUE(test::wait_until([&] { return texts.final_count() == 1; }));
    {
        std::lock_guard lock(texts.mutex);
        // The final carries the id of the provisional text, and by that id a screen knows which
        // text to replace.
        EXPECT_EQ(texts.finals[0].utterance_id, 1);
        EXPECT_EQ(texts.finals[0].text, SENTENCE);
    }
    service().stop_live_recording();
    service().wait_for_finalization();
    const auto stored = history.get_meeting(id);
    ASSERT_TRUE(stored && stored->transcript);
    // Just the sentence and its space: the provisional text left no trace in the store.
    EXPECT_EQ(*stored->transcript, SENTENCE + " ");
}

// Whisper's stock phrases on near-silent clips go; the same words in clear speech stay, and so do
// other words of a near-silent clip.
TEST_F(Live, StockPhrasesAreDroppedOnlyWhereThereIsHardlyAnySpeech) {
    // The level 0.012 is chosen to lie above the quiet gate, or nothing would be decoded and the
    // third case would lose its words, yet low enough to count as hardly any speech.
    struct Case {
        const char* name;
        float level;
        std::vector<speech::EngineSegment> heard;
        std::string kept;
    };
    const std::vector<Case> cases{
        {"clear speech keeps every word", 0.3f, {{0.0, 2.0, "ご視聴ありがとうございました。"}}, "ご視聴ありがとうございました。"},
        {"a near-silent clip loses the stock phrase", 0.012f, {{0.0, 2.0, "ご視聴ありがとうございました。"}}, ""},
        {"a near-silent clip keeps other words", 0.012f,
         {{0.0, 1.0, "Thanks for watching!"}, {1.0, 2.0, "小さな声の発言"}}, "小さな声の発言"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The backend is shared by the cases, so both the list and its index are set anew;
        // otherwise the second case would find the script spent and get the default pair.
        backend->answers = {c.heard};
        backend->next = 0;
        auto live = manager();
        fed(*live).give(2.0, c.level);
        fed(*live).give(1.0, 0.0f);
        const auto [text, segments] = live->stop();
        // Stripped because a kept final ends in a space, while a dropped one leaves nothing at
        // all.
        EXPECT_EQ(std::string(strip(text)), c.kept);
    }
}

// Too small an encoder window can send the decoder round in circles: such a result is decoded
// again with the whole window.
TEST_F(Live, EachUtteranceIsDecodedOnceWithAWindowSizedToItUnlessItLoops) {
    // Answers by the window: full size, given as 0 or as 1500 and more, yields the sentence;
    // anything smaller yields one word four times over, as a decoder going round in circles would.
    backend->answer_for = [](const speech::DecodeOptions& options, double) -> std::vector<speech::EngineSegment> {
        if (options.audio_ctx == 0 || options.audio_ctx >= 1500) return {{0.0, 2.0, "正しい文。"}};
        return {{0.0, 0.5, "はい"}, {0.5, 1.0, "はい"}, {1.0, 1.5, "はい"}, {1.5, 2.0, "はい"}};
    };
    auto live = manager();
    fed(*live).give(2.0);
    fed(*live).give(1.0, 0.0f);
    const auto [text, segments] = live->stop();
    // Only the second result comes out; the repeated words are replaced, not joined to it.
    EXPECT_EQ(text, "正しい文。 ");
    const auto runs = backend->runs_so_far();
    // One run for the sized window and one for the repeat. An utterance that does not loop gets a
    // single run, as the next test counts.
    ASSERT_EQ(runs.size(), 2u);
    // Whisper's encoder takes 50 frames a second: the first window holds the whole clip (2.15 s
    // with its padding) yet is far below the full 1500.
    EXPECT_GE(runs[0].audio_ctx, 108);
    EXPECT_LT(runs[0].audio_ctx, 1500);
    EXPECT_EQ(runs[0].language, "ja");
    // 0 stands for the whole window, so the repeat does not depend on the length of the clip.
    EXPECT_EQ(runs[1].audio_ctx, 0);
}

// Each utterance is decoded with what was said just before it as the decoder's context: whole
// finals, newest last, as much as fits. And the live decoding leaves one core to the capture that
// a file transcription uses too.
TEST_F(Live, EachUtteranceIsReadAsTheContinuationOfTheFinalsBeforeIt) {
    std::string long_text;
    // Distinct characters matter: a text that repeats itself could be taken for a looping result
    // and decoded again, and the number of runs would no longer be four.
    for (char32_t i = 0; i < 195; ++i) long_text += utf8_encode(0x4E00 + i * 7);  // 195 characters, no repeats
    backend->answers = {{{0.0, 1.0, "一つ目の文。"}}, {{0.0, 1.0, "二つ目の文。"}}, {{0.0, 1.0, long_text}},
                        {{0.0, 1.0, "最後の文。"}}};
    LiveTexts texts(bus);
    auto live = manager();
    for (int i = 0; i < 4; ++i) {
        fed(*live).give(1.5);
        fed(*live).give(1.0, 0.0f);
    }
    ASSERT_TRUE(test::wait_until([&] { return texts.final_count() == 4; }));  // decoded while capturing
    live->stop();
    const auto runs = backend->runs_so_far();
    ASSERT_EQ(runs.size(), 4u);
    // Nothing was said before the first utterance, so its context is empty.
    EXPECT_EQ(runs[0].prompt, "");
    EXPECT_EQ(runs[1].prompt, "一つ目の文。");
    // The finals are joined without the space that the transcript puts between them.
    EXPECT_EQ(runs[2].prompt, "一つ目の文。二つ目の文。");
    // The newest final takes 195 characters, and not even the 6 characters of the one before it
    // are added, nor a part of them.
    EXPECT_EQ(runs[3].prompt, long_text);  // the two short ones no longer fit beside it

    transcriber.transcribe(std::vector<float>(samples_of(2.0), 0.3f), model(), false, std::string("ja"));
    const int file_threads = backend->runs_so_far().back().threads;
    // With 8 threads for a file the live decoding uses 7. The lower bound of 1 covers a machine
    // where the file gets a single thread.
    EXPECT_EQ(runs[0].threads, std::max(1, file_threads - 1));
}

// One engine serves both: while a file transcription holds it, the live screen says so, and the
// live text follows once the engine is free.
TEST_F(Live, AFileTranscriptionHoldingTheEngineIsShownAndLiveTextFollows) {
    // Finals are counted from the start, so the one at the end can only be the live utterance: the
    // file's text is not a live text.
    LiveTexts texts(bus);
    const auto id = service().start_live_recording(model(), "system", "ja");
    service().wait_for_finalization();  // the model is loaded
    // Set after the model is loaded and before the file starts, so the file's run is the one that
    // gets held.
    backend->pause();
    std::thread file([&] {
        FileTranscriptionOptions options;
        // Without the speech filter the fixture's sound reaches the engine whatever a detector
        // would make of it.
        options.use_vad = false;
        service().transcribe_file_sync(test::media_fixtures().wav, model(), options);
    });
    // The file has to hold the engine before any live sound comes, or the live utterance could get
    // there first.
    ASSERT_TRUE(test::wait_until([&] { return backend->runs_waiting() == 1; }));
    recorder().give(2.0);
    recorder().give(1.0, 0.0f);
    EXPECT_TRUE(test::wait_until([&] { return service().live_delay().engine_held_by_file; }));
    // Said once, not again at each look at the delay while the file goes on.
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard lock(events_mutex);
        return std::count(statuses.begin(), statuses.end(), ENGINE_HELD_STATUS) == 1;
    }));
    // Lets the file finish; the live utterance, queued all along, follows.
    backend->resume();
    file.join();
    ASSERT_TRUE(test::wait_until([&] { return texts.final_count() == 1; }));
    EXPECT_FALSE(service().live_delay().engine_held_by_file);
    service().stop_live_recording();
    service().wait_for_finalization();
    EXPECT_TRUE(history.get_meeting(id));
}

// Losing the MP3 is a warning and not the end: the recording goes on and its transcript is kept.
TEST_F(Live, AnMp3ThatStopsBeingWrittenIsAnnouncedAtOnce) {
    const auto id = service().start_live_recording(model(), "system", "ja");
    recorder().fail_mp3("No space left on device");
    {
        // No polling here: the status has to be out by the time the report returns, with the
        // reason appended after a colon.
        std::lock_guard lock(events_mutex);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back(), std::string(MP3_STOPPED_STATUS) + ": No space left on device");
    }
    backend->answers = {{{1.0, 4.0, SENTENCE}}};
    recorder().give(10.0);
    service().stop_live_recording();
    service().wait_for_finalization();
    EXPECT_TRUE(history.get_meeting(id));  // the transcription went on and is kept
}

// Follows one recording through the quiet notice, the return of sound and the discard at the stop.
// The 30 s have to be given in this first call, which builds the service.
TEST_F(Live, QuietShortAndTooBriefRecordingsAreNotKept) {
    const auto id = service(30.0).start_live_recording(model(), "system");
    recorder().give(10.0, 0.0005f);  // too quiet
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard lock(events_mutex);
        return std::count(statuses.begin(), statuses.end(), QUIET_STATUS) >= 1;
    }));
    // Set before the loud piece is fed. The quiet one is not meant to reach the engine, so the
    // sentence goes to the speech.
    backend->answers = {{{0.0, 3.0, SENTENCE}}};
    recorder().give(2.5);
    // Sound again: the quiet notice gives way to the plain recording status.
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard lock(events_mutex);
        const auto quiet = std::find(statuses.begin(), statuses.end(), QUIET_STATUS);
        return quiet != statuses.end() && std::find(quiet, statuses.end(), RECORDING_STATUS) != statuses.end();
    }));
    // A value the service would not pass, so the empty category checked below proves that the
    // callback was called.
    std::string category = "unset";
    service().stop_live_recording([&](const std::string&, const std::string& c) { category = c; });
    service().wait_for_finalization();
    // 12.5 s were fed. The sentence was transcribed, and still the length alone decides.
    EXPECT_FALSE(history.get_meeting(id));  // under 30 s: discarded
    EXPECT_EQ(category, "");
    // A discarded recording announces its end as well, so a screen waiting for it is not left
    // hanging.
    EXPECT_EQ(finished.size(), 1u);
    EXPECT_TRUE(log.has("Recording discarded"));

    // Stopping with nothing running: the callback with empty texts, no finished event.
    bool called = false;
    // With nothing to finish the callback comes before the call returns: `called` is checked on
    // the next line, without a wait.
    service().stop_live_recording([&](const std::string& t, const std::string& c) { called = t.empty() && c.empty(); });
    EXPECT_TRUE(called);
    EXPECT_EQ(finished.size(), 1u);
}

// The stop button pressed twice, or the window closed right after a stop: one finalisation.
TEST_F(Live, ASecondStopWhileFinishingFinishesTheRecordingOnce) {
    backend->answers = {{{1.0, 4.0, SENTENCE}}};
    const auto id = service().start_live_recording(model(), "system", "ja");
    recorder().give(2.5);
    // Read after the wait for the finalisation, when the callback has run.
    int callbacks = 0;
    service().stop_live_recording([&](const std::string&, const std::string&) { ++callbacks; });
    // Comes while the first stop may still be finishing. Its callback is not added to the first
    // one, and the total stays at one.
    service().stop_live_recording([&](const std::string&, const std::string&) { ++callbacks; });
    service().wait_for_finalization();
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(finished.size(), 1u);
    const auto stored = history.get_meeting(id);
    ASSERT_TRUE(stored && stored->transcript);
    EXPECT_NE(stored->transcript->find(SENTENCE), std::string::npos);
    EXPECT_FALSE(service().is_live_recording());
}

// The finalisation of the first recording runs while the second has already begun, so it must
// clear only what belongs to its own meeting.
TEST_F(Live, ANewRecordingDuringTheFinalisationKeepsItsOwn) {
    const auto first = service().start_live_recording(model(), "system");
    service().stop_live_recording();
    const auto second = service().start_live_recording(model(), "microphone");
    // Waits for the first meeting's end while the second goes on recording.
    service().wait_for_finalization();
    EXPECT_NE(first, second);
    // Had the first finalisation reset the current meeting, the second would no longer be known
    // here.
    EXPECT_EQ(service().current_meeting_id(), second);
    EXPECT_TRUE(history.get_meeting(second));
    service().stop_live_recording();
    service().wait_for_finalization();
    EXPECT_FALSE(service().is_live_recording());
}

// Another process recovers interrupted recordings the whole time (as any `list` does), while two
// recordings start together in one folder, again and again.
TEST_F(Live, StartsRacingARecoveryAndEachOtherKeepTheirRecordsAndFiles) {
    // Atomic because the recovering thread reads it in its loop while this one sets it.
    std::atomic<bool> done{false};
    std::thread recoverer([&] {
        // A store object of its own on the same database file, as another process would have.
        store::HistoryManager other((dir / "history.db").string());
        while (!done) recover_interrupted_recordings(other, std::nullopt, dir / "records");
    });
    // A second service on the same store and folder, so two starts compete for a file name as well
    // as with the recovery.
    TranscriptionService second(config, transcriber, &history, options());
    for (int round = 0; round < 10; ++round) {
        std::int64_t other_id = 0;
        // Started on its own thread to overlap the start on the next line; the id it writes is
        // read after the join only.
        std::thread other_start([&] { other_id = second.start_live_recording(model(), "system"); });
        const auto id = service().start_live_recording(model(), "system");
        other_start.join();
        const auto mine = history.get_meeting(id);
        const auto theirs = history.get_meeting(other_id);
        // A start has to mark its file as in use before its record can be seen by a recovery. The
        // other way round there would be a moment in which the record looks abandoned and is taken
        // over or deleted.
        ASSERT_TRUE(mine && theirs) << "round " << round << ": a starting recording was taken for an interrupted one";
        EXPECT_EQ(mine->source_type, "recording");
        EXPECT_EQ(theirs->source_type, "recording");
        // Two starts in the same second and folder must not share an audio file, or each would
        // write over the other.
        EXPECT_NE(mine->audio_path, theirs->audio_path);
        service().stop_live_recording();
        second.stop_live_recording();
        // Both are finished before the next round, so each round starts with no recording running
        // in either service.
        service().wait_for_finalization();
        second.wait_for_finalization();
    }
    // Ends the loop of the recovering thread, which uses locals of this test and has to be joined
    // before they go.
    done = true;
    recoverer.join();
}

// A start that fails midway has to take back the record it made; otherwise the history would show
// a meeting that was never recorded.
TEST_F(Live, AFolderThatCannotBeWrittenLeavesNoPlaceholder) {
    // A folder that exists and where no file can be created, whoever runs the test.
    auto unwritable = options();
    unwritable.records_dir = "/proc/self";
    TranscriptionService blocked(config, transcriber, &history, unwritable);
    // The exception reaches the caller, so the failure is not just logged, and the service is left
    // ready for another start.
    EXPECT_THROW(blocked.start_live_recording(model(), "system", "ja", "fd"), std::exception);
    EXPECT_TRUE(history.get_all_meetings().empty());
    EXPECT_FALSE(blocked.is_live_recording());
}

// One recovery over all the states an interrupted recording can be left in: audio only, text only,
// neither, saved finals only, and one still running.
TEST_F(Live, InterruptedRecordingsAreRecoveredAndRunningOnesLeftAlone) {
    // The source type "recording" marks a meeting as unfinished; the recovery looks for these and
    // turns the ones it keeps into "meeting".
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
    // This file is never created: the record names an MP3 that is not there, as in the two that
    // follow.
    const auto text_only = add(SENTENCE, dir / "gone.mp3");
    const auto nothing = add("", dir / "gone2.mp3");
    // A kill between two finals: what was said is only in the finals saved one by one.
    const auto finals_only = add("", dir / "gone3.mp3");
    // Two segments in one final and one in the next; the difference shows in the spaces of the
    // recovered transcript.
    ASSERT_TRUE(history.append_live_segments(finals_only, {{0.0, 2.0, "予算は"}, {2.0, 3.5, "来週決めます。"}}));
    ASSERT_TRUE(history.append_live_segments(finals_only, {{4.0, 6.0, "以上です。"}}));
    test::write_file(dir / ".running.mp3.live", "1");
    // The mark is named after the audio file, with a dot in front and ".live" behind. It is held
    // until the end of the test, and the holding, not the file, tells the recovery that the
    // recording is alive.
    auto held = platform::FileInUseMark::acquire(dir / ".running.mp3.live");
    const auto running = add("", dir / "running.mp3");
    // Text already saved does not make a running recording an interrupted one.
    ASSERT_TRUE(history.append_live_segments(running, {{0.0, 1.0, "録音中の発言"}}));

    // What a kill cut short in the middle of a copy into the records folder goes; a copy another
    // process is still writing stays.
    const auto left_over = dir / "records" / "営業" / ".talk.wav.tmp-Ab12Cd";
    const auto being_written = dir / "records" / ".other.wav.tmp-Xy34Zw";
    // Both temporary copies have the same kind of name; what sets them apart is the mark taken on
    // the second one below.
    test::write_file(left_over, "half");
    test::write_file(being_written, "half");
    test::write_file(dir / "records" / "営業" / "talk.wav", "kept");
    auto writer = platform::FileInUseMark::acquire(being_written);

    // The records folder is passed for the clean-up of the unfinished copies, which reaches into
    // subfolders too.
    const auto kept = recover_interrupted_recordings(history, std::nullopt, dir / "records");
    // In the order the meetings were added. The flag is true where the audio is missing; the empty
    // meeting and the running one are not listed.
    EXPECT_EQ(kept,
              (std::vector<RecoveredRecording>{{audio_only, false}, {text_only, true}, {finals_only, true}}));
    EXPECT_FALSE(fs::exists(left_over));
    EXPECT_TRUE(fs::exists(being_written));
    EXPECT_TRUE(fs::exists(dir / "records" / "営業" / "talk.wav"));
    EXPECT_NE(recovered_recording_line(kept[1]).find("no audio"), std::string::npos);
    // The title is kept and gets the mark of an interruption at its end, with the time of the
    // recording still in it.
    EXPECT_EQ(history.get_meeting(audio_only)->title, "会議録音 (2026-12-01 10:00:00) (中断)");
    EXPECT_EQ(history.get_meeting(text_only)->source_type, "meeting");
    // With neither text nor audio there is nothing worth keeping, so the record is deleted.
    EXPECT_FALSE(history.get_meeting(nothing));
    EXPECT_EQ(history.get_meeting(running)->source_type, "recording");  // another process still records it
    EXPECT_EQ(history.get_meeting(running)->transcript, "録音中の発言 ");
    // The finals became the recovered meeting's transcript and segments, stored as a whole.
    const auto recovered = history.get_meeting(finals_only);
    ASSERT_TRUE(recovered && recovered->segments);
    EXPECT_EQ(recovered->source_type, "meeting");
    // The segments of one final are joined directly and each final ends in a space: "予算は" and
    // "来週決めます。" run together, "以上です。" stands apart.
    EXPECT_EQ(recovered->transcript, "予算は来週決めます。 以上です。 ");
    EXPECT_EQ(recovered->segments->size(), 3u);
    // The recovered text has to be searchable too, not merely stored with the meeting.
    const auto found = history.search_meetings("来週");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().id, finals_only);
}

// The whole way with the real program: a recording is killed without a chance to clean up, and the
// next command, a plain `list`, finds and repairs it.
TEST(LiveCli, AKilledRecordingIsRecoveredAtTheNextStart) {
    if (std::getenv("KESMIRA_TEST_PULSE") == nullptr) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";
    test::TempDir home;
    // These variables lead the child process to the temporary home, so the database turns up under
    // its roaming folder and no real history is touched. They are put in place before the
    // recording is started.
    test::ScopedEnv appdata("APPDATA", (home / "roaming").string());
    test::ScopedEnv local("LOCALAPPDATA", (home / "local").string());
    test::ScopedEnv home_env("HOME", home.path().string());
    test::ScopedEnv no_ollama("KESMIRA_MODEL_RELEASES_URL", "http://127.0.0.1:9");
    const auto speech_file = home / "speech.wav";
    test::run_or_fail({"espeak-ng", "-w", speech_file.string(),
                       "Good morning everyone. The budget for the next quarter is still open. Please send your "
                       "estimates by Friday, and write your name in the shared sheet."});
    // 120 s are longer than the 60 s waited for text below, so the recording does not end by
    // itself before it is killed.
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
            // Looked at first, so that the reader does not open the database before the recording
            // has created it.
            if (!fs::exists(db)) return false;
            store::HistoryManager reader(db.string());
            for (const auto& m : reader.get_all_meetings()) {
                // Both conditions matter: the meeting must still be unfinished and already hold
                // text, or the kill would leave nothing to recover.
                if (m.source_type == "recording" && !m.transcript.value_or("").empty()) return true;
            }
            return false;
        },
        std::chrono::seconds(60)));
    recording->kill();
    // The process has to be gone before the next start, as a living one still counts as recording.
    recording->wait_for(std::chrono::seconds(10));
    if (player) player->wait_for(std::chrono::seconds(20));

    const auto listed = test::run_kesmira(home.path(), {"list", "--json"});
    EXPECT_EQ(listed.exit_code, 0) << listed.stderr_text;
    // The notice goes to stderr, so the JSON on stdout stays readable for a script.
    EXPECT_NE(listed.stderr_text.find("An interrupted recording was recovered as meeting"), std::string::npos)
        << listed.stderr_text;
    EXPECT_NE(listed.stdout_text.find("(中断)"), std::string::npos);
}

// The contract of `--events` for a reading program: one JSON object to a line, "started" first,
// "stopped" last, and only finals and provisionals between them when the sound server stays up.
TEST(LiveCli, EventsModePrintsOneJsonEventPerLine) {
    if (std::getenv("KESMIRA_TEST_PULSE") == nullptr) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";
    test::TempDir home;
    const auto said = home / "said.wav";
    const auto speech_file = home / "speech.wav";
    test::run_or_fail({"espeak-ng", "-w", said.string(),
                       "Good morning everyone. The budget for the next quarter is still open. Please send your "
                       "estimates by Friday."});
    // Two seconds of silence first: the recording is running when the words come.
    test::run_or_fail({"sox", said.string(), speech_file.string(), "pad", "2", "1"});
    auto player = platform::ChildProcess::start({"paplay", "-d", "kesmira_speakers", speech_file.string()}, {});
    ASSERT_TRUE(player);
    const auto result = test::run_kesmira(home.path(), {"record", "--events", "--source", "system", "--model",
                                                        test::media_fixtures().tiny_model.string(), "--language", "en",
                                                        "--duration", "14"});
    player->wait_for(std::chrono::seconds(10));
    // The events are complete although the meeting is not kept; the exit code tells a script that
    // nothing was stored.
    EXPECT_EQ(result.exit_code, 1);  // under 30 s: not kept
    EXPECT_NE(result.stderr_text.find("too short"), std::string::npos) << result.stderr_text;
    std::vector<nlohmann::json> events;
    std::istringstream lines(result.stdout_text);
    for (std::string line; std::getline(lines, line);) {
        // Any stray line on stdout, a progress text for instance, fails here and is shown.
        ASSERT_NO_THROW(events.push_back(nlohmann::json::parse(line))) << line;
    }
    // Start, stop and at least one text between them; without this the front and back below could
    // be the same event, or none.
    ASSERT_GE(events.size(), 3u) << result.stdout_text;
    EXPECT_EQ(events.front()["event"], "started");
    // A time of day in seconds since 1970, not an offset from the start: no offset would come near
    // this number.
    EXPECT_GT(events.front()["capture_began"].get<double>(), 1.7e9);
    EXPECT_EQ(events.back()["event"], "stopped");
    // The field is present and null, so a reader can tell a discarded meeting from one with an id.
    EXPECT_TRUE(events.back()["meeting_id"].is_null());
    // The same balance as in the fixture tests, here as the program reports it.
    EXPECT_EQ(events.back()["samples_captured"].get<std::int64_t>(),
              events.back()["samples_in_utterances"].get<std::int64_t>() +
                  events.back()["samples_without_speech"].get<std::int64_t>());
    int finals = 0;
    std::int64_t last_id = 0;
    // Skips the first and the last event. Written as `i + 1 < size`, the bound stays right for
    // short lists, where an unsigned `size - 1` could wrap around.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        const auto& event = events[i];
        ASSERT_TRUE(event["event"] == "final" || event["event"] == "provisional") << event.dump();
        EXPECT_LT(event["audio_start"].get<double>(), event["audio_end"].get<double>());
        EXPECT_TRUE(event["text"].is_string());
        EXPECT_TRUE(event["segments"].is_array());
        EXPECT_GE(event["wall_time"].get<double>(), events.front()["wall_time"].get<double>());
        if (event["event"] == "final") {
            ++finals;
            // Compared among finals only: a provisional text shares the id of the final that
            // replaces it.
            EXPECT_GT(event["utterance"].get<std::int64_t>(), last_id);
            last_id = event["utterance"].get<std::int64_t>();
        }
    }
    EXPECT_GE(finals, 1) << result.stdout_text;
}

// Needs no sound server and so does not skip: the address points to a socket that does not exist.
// The program has to fail before it shows a recording or stores a record.
TEST(LiveCli, RecordWithoutASoundServerFailsAtOnceSayingWhatToDo) {
    test::TempDir home;
    const auto result = test::run_kesmira(
        home.path(), {"record", "--model", test::media_fixtures().tiny_model.string(), "--duration", "40"},
        {{"PULSE_SERVER", "unix:" + (home / "no-server").string()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.stderr_text.find("the sound server is not available"), std::string::npos) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("pulseaudio --start"), std::string::npos);
    // The text of a running recording must not appear, not even before the error.
    EXPECT_EQ(result.stderr_text.find("録音中"), std::string::npos) << "it pretended to record";
    const auto listed = test::run_kesmira(home.path(), {"list", "--json"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.stdout_text.find("\"id\""), std::string::npos) << listed.stdout_text;  // no placeholder left
}

// Without `--events` as well, a recording that is not kept is explained in words and by the exit
// code.
TEST(LiveCli, ARecordingUnderThirtySecondsIsCalledTooShort) {
    if (std::getenv("KESMIRA_TEST_PULSE") == nullptr) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";
    test::TempDir home;
    const auto result = test::run_kesmira(
        home.path(), {"record", "--model", test::media_fixtures().tiny_model.string(), "--duration", "2"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.stderr_text.find("too short"), std::string::npos) << result.stderr_text;
}

// The one service test here with a real recorder, a real engine and a real client, the last
// talking to a fake server. The tiny model's words cannot be foreseen, so times, category and
// title are checked instead of the text.
TEST(LiveRealAudio, TinyModelRecordingIsStoredWithTitleFromTheServer) {
    if (std::getenv("KESMIRA_TEST_PULSE") == nullptr) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";
    test::TempDir dir;
    test::LogCapture log;
    test::FakeOllama ollama;
    ollama.chat_answer = "週次定例";
    ConfigManager config{ConfigManager::Options{.config_path = dir / "config.json",
                                                .secret_store = std::make_shared<test::FakeSecretStore>()}};
    // Read, changed and written back, so the provider's other settings stay as they were.
    auto provider = config.get_provider_config("ollama_local");
    provider["base_url"] = ollama.url();
    config.set_provider_config("ollama_local", provider);
    config.set_vad_filter(false);  // the random-weight model is not judged on speech here
    store::HistoryManager history{(dir / "history.db").string()};
    EventBus registry;
    AppEventBus bus{registry};
    ModelRegistry models_registry;
    speech::ModelManager models{dir / "models", &models_registry};
    // With the fallback off a poor result is not decoded again at higher temperatures, as Whisper
    // does by default.
    speech::WhisperTranscriber transcriber({.cache_dir = dir / "cache", .models = &models, .threads = 2,
                                            .temperature_fallback = false});
    // Neither a recorder nor a client is passed in, so the service makes its own from the
    // configuration; that is what this test adds to the scripted ones.
    TranscriptionService service(config, transcriber, &history,
                                 {.bus = &bus,
                                  .records_dir = dir / "records",
                                  .visual_capture = false,
                                  .min_recording_s = 0.0});
    const auto speech = dir / "speech.wav";
    test::run_or_fail({"espeak-ng", "-w", speech.string(),
                       "Good morning everyone. The budget for the next quarter is still open. Please send your "
                       "estimates by Friday, and write your name in the shared sheet before Monday."});
    // The recording comes first and the player after it, or the opening words would be lost.
    const auto id = service.start_live_recording(test::media_fixtures().tiny_model.string(), "system", "en");
    auto player = platform::ChildProcess::start({"paplay", "-d", "kesmira_speakers", speech.string()}, {});
    ASSERT_TRUE(player);
    // The player ends when the speech does, and only then is the recording stopped.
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
        // The latest end of all, not simply the end of the last segment.
        length_s = std::max(length_s, s.end);
    }
    // On the recording's own time line: nothing later than the recording itself.
    const auto decoded = speech::decode_audio_16k_mono(*stored->audio_path);
    // Compared with the stored MP3 itself. The margin leaves room for a segment that runs a little
    // past the end of the file.
    EXPECT_LE(length_s, static_cast<double>(decoded.size()) / 16000.0 + 2.5);
    EXPECT_EQ(stored->category, "週次定例");
    // The title is checked only when the transcript has 50 characters or more, since the random
    // weights may yield less text than a title needs.
    if (kesmira::utf8_length(kesmira::strip(*stored->transcript)) >= 50) {
        EXPECT_TRUE(stored->title->starts_with("週次定例 (")) << *stored->title;
    }
}

namespace {

// `kesmira record --events` against a private sound server, offline (no model can be had), while
// `meanwhile` does to the server what the test needs; the recording's output and its events.
struct RecordRun {
    // Filled on the recording thread of `record_while` and complete once that thread is joined.
    platform::ProcessResult result;
    std::vector<nlohmann::json> events;
    // The first event of that name, as a copy, or nothing when it did not occur; an expected
    // absence can thus be checked as well as a presence.
    std::optional<nlohmann::json> event(const std::string& name) const {
        for (const auto& e : events) {
            if (e["event"] == name) return e;
        }
        return std::nullopt;
    }
};

// Runs the command on a second thread, because the call returns only when the recording has ended,
// and `meanwhile` on the caller's. If no stream shows up within 60 s, `meanwhile` is left out and
// the run is still returned, so its output can explain why.
RecordRun record_while(const fs::path& home, test::PrivatePulse& pulse, const std::string& duration,
                       const std::function<void()>& meanwhile) {
    RecordRun run;
    std::thread recording([&] {
        run.result = test::run_kesmira(home, {"record", "--events", "--source", "system", "--duration", duration},
                                       {{"PULSE_SERVER", pulse.server()}});
    });
    // The recording runs once its stream reaches the server.
    if (test::wait_until([&] { return pulse.recording_streams() > 0; }, std::chrono::seconds(60))) meanwhile();
    // Result and output belong to the other thread until here.
    recording.join();
    std::istringstream lines(run.result.stdout_text);
    for (std::string line; std::getline(lines, line);) {
        // A line that is no JSON counts as a failure, but the rest are still read, so the test
        // sees the other events.
        try {
            run.events.push_back(nlohmann::json::parse(line));
        } catch (const std::exception&) {
            ADD_FAILURE() << "not an event: " << line;
        }
    }
    return run;
}

// The tests below start a server of their own and need just the program, not the one set up for
// the tests above.
bool pulseaudio_installed() { return platform::find_program("pulseaudio").has_value(); }

}  // namespace

// The sound server killed and back 2 s later, with no model to be had: the missing model is said
// before recording, the loss and the return as they happen; the meeting keeps its audio with the
// gap as silence (its length is the time recorded), and the command does not claim success.
TEST(LiveCli, ASoundServerThatDiesAndComesBackKeepsTheRecordingWhole) {
    if (!pulseaudio_installed()) GTEST_SKIP() << "no pulseaudio program";
    test::TempDir home;
    test::PrivatePulse pulse(home / "pulse");
    ASSERT_TRUE(pulse.start());
    const auto run = record_while(home.path(), pulse, "14", [&] {
        // Real time away is the point here, not a wait for a thread.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Killed, not shut down: the recording gets no word of it beforehand and has to notice the
        // loss by itself.
        pulse.kill();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_TRUE(pulse.start());
    });
    const std::string& err = run.result.stderr_text;
    // The audio is stored and the code is still 1, as no transcript was made; a script must not
    // take this for a complete meeting.
    EXPECT_EQ(run.result.exit_code, 1) << err;
    const auto no_model = err.find("kesmira: warning: no Whisper model '");
    ASSERT_NE(no_model, std::string::npos) << err;
    EXPECT_LT(no_model, err.find("Recording...")) << "the missing model is told before recording starts";
    EXPECT_NE(err.find("the sound stopped coming"), std::string::npos) << err;
    EXPECT_NE(err.find("the sound is back"), std::string::npos) << err;
    EXPECT_NE(err.find("is stored, but with no transcript, only its audio"), std::string::npos) << err;
    EXPECT_NE(err.find("silence put in while the sound server was away"), std::string::npos) << err;
    // With a known loss of the server the hint about sound not arriving would mislead, so it must
    // stay away.
    EXPECT_EQ(err.find("did sound reach"), std::string::npos) << err;

    const auto lost = run.event("stream_lost");
    const auto restored = run.event("stream_restored");
    const auto stopped = run.event("stopped");
    ASSERT_TRUE(lost && restored && stopped) << run.result.stdout_text;
    // The server returned in time, so the recording must not also report that it ended for want of
    // one.
    EXPECT_FALSE(run.event("stream_gave_up"));
    // The server is away for 2 s. The lower bound allows for the moment at which the loss is
    // noticed.
    EXPECT_GT((*restored)["gap_s"].get<double>(), 1.5);
    EXPECT_TRUE((*stopped)["meeting_id"].is_number()) << "kept although no model transcribed it";
    // The whole 14 s are on the time line: what was heard, and the gap as silence.
    EXPECT_NEAR((*stopped)["samples_captured"].get<double>() / 16000.0, 14.0, 1.5);

    const auto listed = test::run_kesmira(home.path(), {"list", "--json"});
    ASSERT_EQ(listed.exit_code, 0) << listed.stderr_text;
    const auto meetings = nlohmann::json::parse(listed.stdout_text);
    ASSERT_EQ(meetings.size(), 1u) << listed.stdout_text;
    const fs::path audio = meetings[0]["audio_path"].get<std::string>();
    // The file lies in the folder used for meetings without a project.
    EXPECT_EQ(audio.parent_path().filename(), "その他");
    // The MP3 is as long as the time line. Without the silence in the gap it would be about 2 s
    // shorter, and later sound would sit too early.
    EXPECT_NEAR(static_cast<double>(speech::decode_audio_16k_mono(audio).size()) / 16000.0, 14.0, 1.5);
}

// A server that does not come back: the recording ends after the reconnect limit, keeps what it
// captured, and says why; a --duration that could not be recorded does not exit 0.
TEST(LiveCli, ASoundServerThatStaysAwayEndsTheRecordingAndKeepsWhatWasCaptured) {
    if (!pulseaudio_installed()) GTEST_SKIP() << "no pulseaudio program";
    test::TempDir home;
    test::PrivatePulse pulse(home / "pulse");
    ASSERT_TRUE(pulse.start());
    // Taken before the recording starts, so the limit below covers the start, the 2 s of sound and
    // the attempts to reconnect.
    const auto begun = std::chrono::steady_clock::now();
    // Asks for 120 s. An end before 100 s can therefore come only from giving up, not from the
    // duration running out.
    const auto run = record_while(home.path(), pulse, "120", [&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        pulse.kill();
    });
    const std::string& err = run.result.stderr_text;
    EXPECT_EQ(run.result.exit_code, 1) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(100)) << "it waited for the duration";
    EXPECT_NE(err.find("kesmira: error: the recording ends:"), std::string::npos) << err;
    EXPECT_NE(err.find("the recording ended early with"), std::string::npos) << err;
    EXPECT_NE(err.find("did not come back within"), std::string::npos) << err;
    const auto gave_up = run.event("stream_gave_up");
    const auto stopped = run.event("stopped");
    ASSERT_TRUE(gave_up && stopped) << run.result.stdout_text;
    // A number and not null: giving up on the server ends the recording but does not discard it.
    EXPECT_TRUE((*stopped)["meeting_id"].is_number());
    const double captured = (*stopped)["samples_captured"].get<double>() / 16000.0;
    // The stored length ends where the recording gave up; the stop adds no further time, apart
    // from the 0.2 s of tolerance.
    EXPECT_NEAR(captured, (*gave_up)["audio_at"].get<double>(), 0.2);
    EXPECT_GT(captured, 0.0);
}
