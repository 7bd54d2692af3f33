/*
 * Follows audio from the speech detector through gathering and windowing to the Whisper backend,
 * and checks that segment times come back on the time line of the original file. Real speech
 * padded with silence tests detection, while a backend that only counts samples and emits one
 * segment per second shows exactly how much audio reached the model. Hand-made sample ranges pin
 * down the padding and the time mapping without a model. A generated file of tones and pauses does
 * the same for long recordings that are cut into windows.
 */
#include "speech/speech_detector.h"

#include <gtest/gtest.h>

#include "speech/media_decoder.h"
#include "speech/media_transcription.h"
#include "speech/model_manager.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::speech;
namespace fs = std::filesystem;

namespace {

// Silence on each side and length of the speech, in seconds; a padded file therefore lasts 20 + 11
// + 20 = 51 s.
constexpr double SILENCE_S = 20.0;
constexpr double JFK_S = 11.0;

// JFK's speech with 20 s of silence before and after, in several containers (made once).
const std::vector<fs::path>& padded_jfk() {
    static const std::vector<fs::path> files = [] {
        // Static like the list itself, so the folder lives as long as the paths that point into
        // it.
        static test::TempDir dir;
        std::vector<fs::path> made;
        for (const char* name : {"padded.wav", "padded.mp3", "padded.ogg", "padded.mkv"}) {
            const auto out = dir / name;
            // adelay puts 20 s in front of the speech and apad adds 20 s after it; the container
            // follows from the file name.
            test::run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", test::jfk_wav().string(), "-af",
                               "adelay=20s:all=1,apad=pad_dur=20", "-ar", "16000", "-ac", "1", out.string()});
            made.push_back(out);
        }
        return made;
    }();
    return files;
}

// A backend that reports one segment per input second, recording how much audio it was given.
struct CountingBackend : WhisperBackend {
    // Length in samples of each run, in call order.
    std::vector<size_t> inputs;
    struct Model : WhisperModel {
        // A plain pointer back to the backend, which must therefore outlive every model it has
        // loaded.
        CountingBackend* owner;
        explicit Model(CountingBackend* o) : owner(o) {}
        DecodeOutput run(const std::vector<float>& samples, const DecodeOptions&,
                         const std::function<void(const EngineSegment&)>& on_segment,
                         const std::atomic<bool>*) override {
            owner->inputs.push_back(samples.size());
            const double length = static_cast<double>(samples.size()) / 16000.0;
            // Times count from the start of the input, not of the file, so the code under test has
            // to shift them. An input of 2.5 s gives 0 to 1, 1 to 2 and a shortened 2 to 2.5.
            for (double t = 0; t < length; t += 1.0) on_segment({t, std::min(length, t + 1.0), " words"});
            return {"en"};
        }
    };
    std::unique_ptr<WhisperModel> load(const fs::path&, Device, ComputeType) override {
        return std::make_unique<Model>(this);
    }
    bool has_gpu_backend() override { return false; }
};

}  // namespace

TEST(SpeechDetection, FindsRealSpeechWhereItIsInEveryContainer) {
    SpeechDetector detector;
    // Without a working detector the ranges below would mean nothing, so the test stops here.
    ASSERT_EQ(detector.problem(), std::nullopt);
    for (const auto& file : padded_jfk()) {
        SCOPED_TRACE(file.filename().string());
        const auto samples = decode_audio_16k_mono(file);
        const auto speech = detector.detect(samples);
        ASSERT_FALSE(speech.empty());
        double found_s = 0;
        for (const auto& range : speech) {
            // Ranges are counted in samples; dividing by 16000 gives seconds.
            const double start = static_cast<double>(range.start) / 16000.0;
            const double end = static_cast<double>(range.end) / 16000.0;
            EXPECT_GE(start, SILENCE_S - 0.1);
            EXPECT_LE(end, SILENCE_S + JFK_S + 0.1);
            found_s += end - start;
        }
        // The first range has to begin between 20.0 and 20.6 s. The loop's lower bound alone would
        // accept one that starts far too late.
        EXPECT_NEAR(static_cast<double>(speech.front().start) / 16000.0, SILENCE_S + 0.3, 0.3);
        EXPECT_GT(found_s, 7.0);  // most of the 11 s is speech
    }
}

TEST(SpeechDetection, WhisperHearsOnlyTheSpeechAndItsTimesLandOnTheFileTimeLine) {
    test::TempDir dir;
    test::write_file(dir / "model.bin", "weights");
    ModelRegistry registry;
    ModelManager models{dir / "models", &registry};
    auto backend = std::make_shared<CountingBackend>();
    WhisperTranscriber transcriber({.cache_dir = dir / "cache", .models = &models, .backend = backend});
    const std::string model = (dir / "model.bin").string();
    transcriber.load_model(model);
    SpeechDetector detector;

    const auto samples = decode_audio_16k_mono(padded_jfk().front());
    const auto result = transcribe_speech_only(transcriber, detector, samples, model, false, std::nullopt, {}, nullptr);
    ASSERT_EQ(backend->inputs.size(), 1u);
    // At most 13 s may reach the backend: the 11 s of speech and a little padding.
    EXPECT_LT(static_cast<double>(backend->inputs[0]) / 16000.0, JFK_S + 2.0);  // not the 51 s
    // The duration is still that of the whole recording, silence included.
    EXPECT_NEAR(result.duration_s, SILENCE_S * 2 + JFK_S, 0.1);
    ASSERT_FALSE(result.segments.empty());
    for (const auto& segment : result.segments) {
        // Segments may reach into the padding kept around the speech, but no further. Times left
        // on the gathered audio's own line would start near 0 and fail.
        EXPECT_GE(segment.start, SILENCE_S - SPEECH_PAD_S - 0.01);
        EXPECT_LE(segment.end, SILENCE_S + JFK_S + SPEECH_PAD_S + 0.01);
        EXPECT_LE(segment.start, segment.end);
    }

    // Silence only: Whisper is not asked at all, so it cannot invent a sentence.
    const auto nothing = transcribe_speech_only(transcriber, detector, std::vector<float>(16000 * 30, 0.0f), model,
                                                false, std::nullopt, {}, nullptr);
    // Still the single run from the first call.
    EXPECT_EQ(backend->inputs.size(), 1u);
    EXPECT_TRUE(nothing.segments.empty());
    EXPECT_TRUE(nothing.text.empty());

    // Without the detector's library the whole recording is transcribed, as before.
    test::ScopedEnv missing("KESMIRA_SILERO_VAD_MODEL", (dir / "absent.onnx").string());
    SpeechDetector without_model{sherpa::silero_vad_model()};
    EXPECT_TRUE(without_model.problem().has_value());
    transcribe_speech_only(transcriber, without_model, samples, model, false, std::nullopt, {}, nullptr);
    // All 51 s go in, so a detector that cannot work costs time but loses no speech.
    EXPECT_EQ(backend->inputs.back(), samples.size());
}

TEST(SpeechAudioPlan, PadsMergesAndMapsTimesBack) {
    std::vector<float> samples(16000 * 60, 0.0f);
    // Speech at 10–12 s, 12.6–14 s (merges with the first once padded) and 40–41 s.
    const std::vector<sherpa::SampleRange> speech{{160000, 192000}, {201600, 224000}, {640000, 656000}};
    // Half a second is 8000 samples. The first two ranges grow to 152000–200000 and 193600–232000,
    // overlap and become one piece of 80000. The third becomes 632000–664000, a piece of 32000.
    const auto audio = gather_speech(samples, speech, 0.5);
    ASSERT_EQ(audio.pieces.size(), 2u);
    EXPECT_EQ(audio.pieces[0].file_start, 152000);  // 9.5 s
    EXPECT_EQ(audio.pieces[0].length, 232000 - 152000);
    EXPECT_EQ(audio.pieces[1].file_start, 632000);
    EXPECT_EQ(audio.samples.size(), static_cast<size_t>(80000 + 32000));

    struct Case {
        double compact_s;
        bool at_end;
        double file_s;
    };
    // The gathered audio is 5 s of the first piece followed by 2 s of the second. Exactly 5.0 s is
    // both the end of one and the start of the other, so at_end decides: a segment's end maps to
    // 14.5 s, a start to 39.5 s. Past the end, 99 s is held at 41.5 s, where the last piece stops.
    for (const Case& c : {Case{0.0, false, 9.5}, Case{2.0, false, 11.5}, Case{5.0, true, 14.5},
                          Case{5.0, false, 39.5}, Case{6.0, false, 40.5}, Case{99.0, true, 41.5}}) {
        EXPECT_NEAR(audio.to_file_time(c.compact_s, c.at_end), c.file_s, 1e-9) << c.compact_s << " " << c.at_end;
    }

    // Padding never reaches past either end of the recording.
    const auto edges = gather_speech(samples, {{0, 1000}, {959000, 960000}}, 0.5);
    EXPECT_EQ(edges.pieces.front().file_start, 0);
    EXPECT_EQ(edges.pieces.back().file_start + edges.pieces.back().length, 960000);
    EXPECT_TRUE(gather_speech(samples, {}, 0.5).samples.empty());
}

// A file longer than a window goes through in windows, each cut in a pause, with every sample
// heard once and every segment on the file's time line.
TEST(MediaTranscription, LongFilesGoInWindowsCutInPauses) {
    test::TempDir dir;
    test::write_file(dir / "model.bin", "weights");
    ModelRegistry registry;
    ModelManager models{dir / "models", &registry};
    auto backend = std::make_shared<CountingBackend>();
    WhisperTranscriber transcriber({.cache_dir = dir / "cache", .models = &models, .backend = backend});
    const std::string model = (dir / "model.bin").string();
    transcriber.load_model(model);

    // Three times 4 s of tone and 1 s of silence; windows of 6 s.
    const auto file = dir / "long.wav";
    // The result is 15 s long, with pauses at 4–5, 9–10 and 14–15 s. Tone fills the rest, so a cut
    // in the wrong place shows in the sample counts.
    test::run_or_fail({"sox",  "-n",    "-r",    "16000", "-c",    "1",     file.string(), "synth", "4",     "sine",
                       "300",  "vol",   "0.5",   ":",     "synth", "1",     "sine",        "300",   "vol",   "0",
                       ":",    "synth", "4",     "sine",  "300",   "vol",   "0.5",         ":",     "synth", "1",
                       "sine", "300",   "vol",   "0",     ":",     "synth", "4",           "sine",  "300",   "vol",
                       "0.5",  ":",     "synth", "1",     "sine",  "300",   "vol",         "0"});
    std::vector<double> fractions;
    // No detector is passed, so tone and silence alike go to the backend. The last argument is the
    // longest window in seconds.
    const auto result = transcribe_media_file(
        transcriber, nullptr, file, model, false, std::nullopt, [&](double f) { fractions.push_back(f); }, nullptr,
        6.0);
    ASSERT_EQ(backend->inputs.size(), 3u);
    size_t heard = 0;
    for (size_t i = 0; i < backend->inputs.size(); ++i) {
        heard += backend->inputs[i];
        // Running total of samples, which is where the window ends in the file. The first cut must
        // fall between 4 and 5 s, the second between 9 and 10 s; the last window just takes the
        // rest.
        const double cut_s = static_cast<double>(heard) / 16000.0;
        if (i + 1 < backend->inputs.size()) {
            EXPECT_GE(cut_s, 5.0 * static_cast<double>(i + 1) - 1.0) << "window " << i << " not cut in its pause";
            EXPECT_LE(cut_s, 5.0 * static_cast<double>(i + 1)) << "window " << i << " not cut in its pause";
        }
    }
    // A sample skipped or heard twice at a cut would change this total.
    EXPECT_EQ(heard, 15u * 16000u);
    EXPECT_NEAR(result.duration_s, 15.0, 0.01);
    EXPECT_EQ(result.language, "en");
    ASSERT_FALSE(result.segments.empty());
    // Each window's segments begin at 0 in the backend, so without the window's offset the first
    // segment of the second window would lie before the one preceding it.
    for (size_t i = 1; i < result.segments.size(); ++i)
        EXPECT_GE(result.segments[i].start, result.segments[i - 1].end - 0.01);
    EXPECT_NEAR(result.segments.back().end, 15.0, 0.01);
    // An empty list also counts as sorted, hence the separate check before back() is read.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 1.0);

    // A header that declares one sample per second would make 32 KB stand for hours at 16 kHz.
    std::string wav = "RIFF";
    auto u32 = [&](std::uint32_t v) {
        // Writes the lowest byte first whatever the host's byte order, as WAV requires. Zero bytes
        // are appended as single characters and do not end the string.
        for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](std::uint16_t v) {
        for (int i = 0; i < 2; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    u32(36 + 32768);
    wav += "WAVEfmt ";
    // 16-bit mono PCM at 1 Hz, so 2 bytes a second. The 32768 data bytes are 16384 samples, or
    // over four and a half hours, which at 16 kHz would be 262,144,000 samples.
    u32(16), u16(1), u16(1), u32(1), u32(2), u16(2), u16(16);
    wav += "data";
    u32(32768);
    wav += std::string(32768, '\x10');
    test::write_file(dir / "one_hertz.wav", wav);
    EXPECT_THROW(
        transcribe_media_file(transcriber, nullptr, dir / "one_hertz.wav", model, false, std::nullopt, {}, nullptr),
        MediaError);
}
