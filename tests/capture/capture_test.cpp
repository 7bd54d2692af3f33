#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "capture/audio_convert.h"
#include "capture/audio_recorder.h"
#include "capture/ffmpeg_recorder.h"
#include "capture/mixed_recorder.h"
#include "capture/mp3_encoder.h"
#include "capture/recorder_factory.h"
#include "capture/sound_card_recorder.h"
#include "capture/visual_recorder.h"
#include "platform/process.h"
#include "platform/screen_grabber.h"
#include "speech/media_decoder.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::capture;
namespace fs = std::filesystem;

namespace {

// Holds the folder in a base class so that it exists before BaseRecorder is handed its path, and
// is removed only after BaseRecorder is gone. An ordinary member would be built after the bases,
// too late for the path.
struct OwnFolder {
    test::TempDir dir_;
};

// A recorder without a device: the test appends blocks and moves the clock.
class FedRecorder : private OwnFolder, public BaseRecorder {
public:
    // The clock is replaced before capture begins, so any time read from then on is the fake one.
    // The lambda keeps `this`, so a copied or moved recorder would go on reading the old object's
    // `now`.
    FedRecorder(int segment_time, int overlap) : BaseRecorder(dir_.path(), segment_time, overlap) {
        set_clock([this] { return now; });
        begin_capture();
    }
    // Nothing to open: the constructor has already begun the capture.
    void start() override {}
    // `seconds` of 100 ms blocks of the given value, the clock moving with them.
    void feed(double seconds, float value = 0.1f) {
        // Rounds instead of truncating, so a product a hair below a whole number does not lose a
        // block. 10.0 s gives 100 blocks, which is 160000 samples.
        for (int i = 0; i < static_cast<int>(std::lround(seconds * 10)); ++i) {
            append_block(std::vector<float>(1600, value));
            // Time moves after the block is in and before the push check, so a push at the 10 s
            // mark includes the block that reached it.
            now += 0.1;
            maybe_push();
        }
    }
    std::vector<AudioChunk> drain() {
        // The zero timeout ends the loop as soon as the queue is empty, so only chunks already
        // pushed are returned.
        std::vector<AudioChunk> chunks;
        while (auto chunk = chunk_queue.pop_for(std::chrono::milliseconds(0))) chunks.push_back(std::move(*chunk));
        return chunks;
    }
    double now = 1000.0;

protected:
    const char* class_name() const override { return "FedRecorder"; }
};

std::vector<float> sine(double hz, double seconds, int rate, float amplitude = 0.5f) {
    // The length is cut to whole samples: 0.1 s at 16000 gives 1600.
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < out.size(); ++i) out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
    return out;
}

// Amplitude of one frequency in a signal (Goertzel).
double amplitude_at(const std::vector<float>& x, double hz, int rate) {
    // Sums the signal against a cosine and a sine of the wanted frequency, so the phase of the
    // tone does not matter. Scaling by 2 over the length turns the sum into a peak amplitude: a
    // sine of 0.5 over whole periods gives about 0.5. An empty signal would give NaN, so the tests
    // assert the length first.
    double re = 0, im = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        re += x[i] * std::cos(2 * std::numbers::pi * hz * i / rate);
        im += x[i] * std::sin(2 * std::numbers::pi * hz * i / rate);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(x.size());
}

bool pulse_expected() { return std::getenv("KESMIRA_TEST_PULSE") != nullptr; }
bool pulseaudio_installed() { return platform::find_program("pulseaudio").has_value(); }

// Plays a tone into a sink for `seconds` (a real client of the test's PulseAudio).
std::unique_ptr<platform::ChildProcess> play_tone(const std::string& sink, double hz, double seconds, const fs::path& dir) {
    // The frequency is part of the name so that two tones in one folder do not overwrite each
    // other, as with tone-440.wav and tone-1000.wav.
    const auto file = dir / ("tone-" + std::to_string(static_cast<int>(hz)) + ".wav");
    // The volume of 0.5 sets the peak that the recording tests measure against.
    test::run_or_fail({"sox", "-n", "-r", "48000", "-c", "2", file.string(), "synth", std::to_string(seconds), "sine",
                       std::to_string(hz), "vol", "0.5"});
    // Returns while the tone is still playing; a caller that needs all of it must wait for the
    // process.
    return platform::ChildProcess::start({"paplay", "-d", sink, file.string()}, {});
}

}  // namespace

TEST(RecorderChunks, OverlapCapAndFinalChunk) {
    FedRecorder live(10, 3);
    // The cap is one segment plus one overlap: (10 + 3) * 16000 = 208000 samples. The second chunk
    // below fills it exactly, with 48000 retained samples and 160000 new ones.
    EXPECT_EQ(live.max_buffer_samples(), 208000u);
    live.feed(10.0);
    live.feed(10.0);
    auto chunks = live.drain();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].samples.size(), 160000u);
    EXPECT_EQ(chunks[0].start_sample, 0);
    EXPECT_EQ(chunks[1].samples.size(), 208000u);      // 3 s repeated + 10 s new
    EXPECT_EQ(chunks[1].start_sample, 160000 - 48000);  // its place on the recording's time line
    // A stop right after a push: the final chunk is exactly the retained overlap.
    live.push_final();
    chunks = live.drain();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].samples.size(), 48000u);
    EXPECT_EQ(chunks[0].start_sample, 320000 - 48000);

    // A negative overlap is taken as 0, so each 1 s push empties the buffer and the second chunk
    // starts where the first one ended.
    FedRecorder no_overlap(1, -2);
    EXPECT_EQ(no_overlap.overlap(), 0);
    no_overlap.feed(2.0);
    chunks = no_overlap.drain();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].start_sample, 16000);  // nothing repeated
    EXPECT_EQ(no_overlap.current_samples_count(), 0u);

    FedRecorder idle(10, 3);
    idle.push_final();  // a stop before any block: nothing
    EXPECT_TRUE(idle.drain().empty());

    // A push a little late by the clock (blocks arriving slightly faster than it runs): the chunk
    // is cut when the next block would pass the cap, and the overlap is kept whole.
    FedRecorder late(10, 3);
    late.feed(10.0);
    // The retained 48000 samples leave room for 100 blocks. At 0.099 s each the clock shows only
    // 9.9 s after those, so block 101 would pass the cap before the 10 s push is due. The rising
    // block values differ from the fed 0.1 at the start, so a lost piece of overlap would break
    // the comparison below.
    for (int i = 0; i < 102; ++i) {
        late.deliver(std::vector<float>(1600, static_cast<float>(i + 1) / 1000.0f));
        late.now += 0.099;
        late.maybe_push();
    }
    chunks = late.drain();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].start_sample, 160000 - 48000);
    EXPECT_LE(chunks[1].samples.size(), late.max_buffer_samples());
    EXPECT_TRUE(std::equal(chunks[0].samples.end() - 48000, chunks[0].samples.end(), chunks[1].samples.begin()));

    // Pushes falling behind: the buffer never passes its cap; whole old blocks go first.
    FedRecorder behind(1, 1);
    behind.set_clock([] { return 0.0; });
    // With the clock stopped and no push check, 50 blocks bring 80000 samples against a cap of (1
    // + 1) * 16000 = 32000. The newest 20 blocks remain.
    for (int i = 0; i < 50; ++i) behind.append_block(std::vector<float>(1600, 0.2f));
    EXPECT_EQ(behind.current_samples_count(), 32000u);
}

TEST(AudioConversion, DownMixScaleAndFourierResampling) {
    // Opposite channels cancel when they are averaged. Samples are divided by 32768, so 16384
    // becomes exactly 0.5 and the lowest value exactly -1.0, which allows an exact comparison of
    // floats.
    const std::vector<std::int16_t> opposite{16384, -16384, 16384, -16384};
    EXPECT_EQ(downmix_to_mono(opposite.data(), 2, 2), (std::vector<float>{0.0f, 0.0f}));
    const std::vector<std::int16_t> mono{16384, -32768};
    EXPECT_EQ(downmix_to_mono(mono.data(), 2, 1), (std::vector<float>{0.5f, -1.0f}));

    struct Case {
        int rate;
        size_t frames;
        size_t out;
    };
    // Blocks of 100 ms and 50 ms at both common device rates. The output length is frames * 16000
    // / rate, so 4410 * 16000 / 44100 = 1600.
    for (const Case& c : {Case{48000, 4800, 1600}, Case{44100, 4410, 1600}, Case{48000, 2400, 800}, Case{44100, 2205, 800}}) {
        EXPECT_EQ(resampled_length(c.frames, c.rate), c.out);
        FourierResampler resampler(c.frames, c.out);
        // 1000 Hz fits a whole number of periods into each block, 100 or 50, so the block edges do
        // not smear the tone into other frequencies and the level can be compared closely.
        const auto out = resampler.resample(sine(1000, static_cast<double>(c.frames) / c.rate, c.rate));
        ASSERT_EQ(out.size(), c.out);
        // A tone well below the new Nyquist keeps its level.
        EXPECT_NEAR(amplitude_at(out, 1000, 16000), 0.5, 0.02) << c.rate;
    }
    BlockConverter stereo48(48000, 2, 4800);
    // 9600 interleaved values are 4800 stereo frames, the block size given to the constructor.
    EXPECT_EQ(stereo48.convert(std::vector<std::int16_t>(9600, 1000)).size(), 1600u);
    BlockConverter mono16(16000, 1, 1600);
    EXPECT_EQ(mono16.convert(std::vector<std::int16_t>(1600, 1000)).size(), 1600u);
}

TEST(AudioConversion, MixAndEncoderInput) {
    // The mix is as long as the shorter block, and each sample is the mean of the two: (0.0 + 0.5)
    // / 2 = 0.25.
    EXPECT_EQ(mix_blocks(std::vector<float>(800, 0.0f), std::vector<float>(799, 0.5f)), std::vector<float>(799, 0.25f));
    // Scales by 32767 and drops the fraction: 0.25 gives 8191.75, stored as 8191. The lowest
    // result is therefore -32767, not -32768.
    EXPECT_EQ(to_pcm16({0.25f, -1.0f, 0.999f}), (std::vector<std::int16_t>{8191, -32767, 32734}));
    // Raw samples carry no header, so format, rate and channel count must stand before the input.
    // The second channel count belongs to the output and makes it mono, while flushing each packet
    // lets the MP3 grow during the recording.
    EXPECT_EQ(Mp3SideEncoder::arguments("/r/m.mp3", 48000, 2),
              (std::vector<std::string>{"ffmpeg", "-y", "-f", "s16le", "-ar", "48000", "-ac", "2", "-i", "pipe:0",
                                        "-ac", "1", "-ab", "64k", "-flush_packets", "1", "/r/m.mp3"}));
    // A source name that is not recognised, the empty one included, falls back to the microphone
    // recorder.
    for (const char* source : {"microphone", "", "anything"}) {
        EXPECT_NE(dynamic_cast<AudioRecorder*>(create_recorder({}, 10, 3, source).get()), nullptr) << source;
    }
    EXPECT_NE(dynamic_cast<SoundCardRecorder*>(create_recorder({}, 10, 3, "system").get()), nullptr);
    EXPECT_NE(dynamic_cast<MixedRecorder*>(create_recorder({}, 10, 3, "mixed").get()), nullptr);
}

// The MP3 grows while the recording runs (a kill loses about a second at most), and a disk that
// fills up is reported at once.
TEST(Mp3Encoder, WritesAsItGoesAndReportsAFullDisk) {
    test::TempDir dir;
    test::LogCapture log;
    const auto mp3 = dir / "live.mp3";
    const auto block = to_pcm16(sine(440, 0.1, 16000));
    Mp3SideEncoder encoder;
    ASSERT_TRUE(encoder.start(mp3, 16000, 1, "Test"));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(encoder.write(block));
    EXPECT_TRUE(test::wait_until([&] {
        // The file may not exist at first. file_size then sets the error and returns the largest
        // possible number, which would pass the size test alone, so the error must be checked too.
        std::error_code ec;
        return fs::file_size(mp3, ec) > 4000 && !ec;
    })) << "2 s of audio written, nothing in the file while the encoder runs";
    encoder.finish();
    // More than half of the 2 s written must come back after the encoder has been finished.
    EXPECT_GT(speech::decode_audio_16k_mono(mp3).size(), 16000u);

    Mp3SideEncoder full;
    std::string reason;
    // /dev/full can be opened but refuses every write with "no space left", so the start succeeds
    // and the failure shows only once the encoder puts out data.
    ASSERT_TRUE(full.start("/dev/full", 16000, 1, "Test", [&](const std::string& r) { reason = r; }));
    // Keeps feeding blocks until one is refused, since the encoder process fails some time after
    // the first write.
    EXPECT_TRUE(test::wait_until([&] { return !full.write(block); }, std::chrono::seconds(20)));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(full.running());
}

TEST(FFmpegDevices, ListingIsParsedAndScored) {
    const std::string listing =
        "[dshow @ 0x1] \"マイク配列 (Realtek(R) Audio)\" (audio)\n"
        "[dshow @ 0x1]   Alternative name \"@device_cm_{mic}\"\n"
        "[dshow @ 0x1] \"ステレオ ミキサー (Realtek(R) Audio)\" (audio)\n"
        "[dshow @ 0x1]   Alternative name \"@device_cm_{stereo}\"\n"
        "[dshow @ 0x1] \"HD Webcam\" (video)\n";
    // The webcam is dropped because its line is marked as video. The device names contain
    // parentheses themselves, so the marker cannot be taken from the first parenthesis on the
    // line.
    const auto devices = parse_dshow_audio_devices(listing);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].score, 20);
    EXPECT_EQ(devices[1].score, -100);
    EXPECT_EQ(choose_dshow_device(devices), "@device_cm_{stereo}");
    // A microphone-like device alone is not accepted, and the fixed fallback name is returned
    // instead.
    EXPECT_EQ(choose_dshow_device(parse_dshow_audio_devices("\"Headset\" (audio)\n")), FALLBACK_DSHOW_DEVICE);
    EXPECT_EQ(score_audio_device("STEREO MIX loopback"), 30);  // case does not matter
}

TEST(RealPulseAudio, SystemAudioIsRecordedWithItsMp3) {
    if (!pulse_expected()) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";
    test::TempDir dir;
    test::LogCapture log;
    const auto mp3 = dir / "meeting.mp3";
    // With no overlap the chunks repeat nothing, so joining them gives the recording itself and
    // its length can be compared with the MP3.
    SoundCardRecorder recorder(dir / "chunks", 1, 0, "system", mp3);
    recorder.start();
    auto player = play_tone("kesmira_speakers", 440, 2.0, dir.path());
    ASSERT_TRUE(player);
    player->wait_for(std::chrono::seconds(20));
    EXPECT_TRUE(test::wait_until([&] { return recorder.chunk_queue.size() >= 3; }));
    recorder.stop();
    std::vector<float> heard;
    while (auto chunk = recorder.chunk_queue.pop_for(std::chrono::milliseconds(0))) {
        heard.insert(heard.end(), chunk->samples.begin(), chunk->samples.end());
    }
    EXPECT_GT(heard.size(), 2u * 16000u);
    float peak = 0;
    for (float v : heard) peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.5f, 0.05f);  // the tone as played
    // PulseAudio offers what is played to a sink through that sink's monitor source, and this is
    // what the recorder must have opened.
    EXPECT_TRUE(log.has("SoundCardRecorder: Capturing from [kesmira_speakers.monitor]"));
    // The MP3 holds the recording, as long as the chunks.
    const auto decoded = speech::decode_audio_16k_mono(mp3);
    // Allows 1.5 s of difference either way.
    EXPECT_NEAR(static_cast<double>(decoded.size()), static_cast<double>(heard.size()), 16000.0 * 1.5);
}

TEST(RealPulseAudio, MixedRecorderHearsBothDevices) {
    if (!pulse_expected()) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";
    test::TempDir dir;
    MixedRecorder recorder(dir / "chunks", 1, 0);
    recorder.start();
    auto speakers = play_tone("kesmira_speakers", 440, 3.0, dir.path());
    // Both players run at the same time, so the two tones overlap in the mix; waiting for the
    // first before starting the second would record them one after the other.
    auto microphone = play_tone("kesmira_mic", 1000, 3.0, dir.path());
    ASSERT_TRUE(speakers && microphone);
    speakers->wait_for(std::chrono::seconds(20));
    microphone->wait_for(std::chrono::seconds(20));
    recorder.stop();
    std::vector<float> heard;
    while (auto chunk = recorder.chunk_queue.pop_for(std::chrono::milliseconds(0))) {
        heard.insert(heard.end(), chunk->samples.begin(), chunk->samples.end());
    }
    ASSERT_GT(heard.size(), 16000u);
    // Each tone at half its level in the mix (where both played; the edges are quieter).
    EXPECT_GT(amplitude_at(heard, 440, 16000), 0.1);
    EXPECT_GT(amplitude_at(heard, 1000, 16000), 0.1);
    // Nothing was played at 700 Hz, so this shows that the levels above come from the tones and
    // not from noise spread over all frequencies.
    EXPECT_LT(amplitude_at(heard, 700, 16000), 0.02);
}

TEST(RealPulseAudio, MicrophoneRecorderDeliversChunkFormat) {
    if (!pulse_expected()) GTEST_SKIP() << "no test PulseAudio (scripts/test starts one)";
    test::TempDir dir;
    // The "mic" folder does not exist yet; the recorder has to create it for the MP3.
    AudioRecorder recorder(dir / "chunks", 1, 0, "microphone", dir / "mic" / "m.mp3");
    recorder.start();
    auto microphone = play_tone("kesmira_mic", 1000, 1.5, dir.path());
    ASSERT_TRUE(microphone);
    // Must be polled before waiting for the player, while the tone can still be heard.
    EXPECT_TRUE(test::wait_until([&] { return recorder.level() > 0.3f; }));  // the meter sees the tone
    microphone->wait_for(std::chrono::seconds(20));
    recorder.stop();
    ASSERT_FALSE(recorder.chunk_queue.empty());
    EXPECT_TRUE(fs::exists(dir / "mic" / "m.mp3"));
}

TEST(ScreenCapture, ChangeRatioThreshold) {
    platform::ScreenImage a{320, 180, std::vector<std::uint8_t>(320 * 180 * 3, 10)};
    platform::ScreenImage b = a;
    // The image has 320 * 180 * 3 = 172800 bytes, and 1728 changed bytes are exactly 1 percent.
    // The ratio counts bytes and not pixels: the step of 7 puts each change in a different pixel,
    // which would be 3 percent of those. A difference of 1 is enough to count.
    for (int i = 0; i < 1728; ++i) b.bgr[static_cast<size_t>(i) * 7] = 11;
    EXPECT_DOUBLE_EQ(screen_change_ratio(a, b), 0.01);  // exactly 0.01: not a change (> is needed)
    b.bgr[1728 * 7] = 11;
    EXPECT_GT(screen_change_ratio(a, b), 0.01);
}

TEST(ScreenCapture, KeepsAnImageWhenTheScreenChangesAndNoneWhenItDoesNot) {
    const char* display = std::getenv("KESMIRA_TEST_DISPLAY");
    if (display == nullptr) GTEST_SKIP() << "no test X server (scripts/test starts one)";
    test::ScopedEnv x11("DISPLAY", display);
    test::TempDir dir;
    // The list and its mutex are declared before the recorder, which captures them by reference in
    // its callback, so they are destroyed after it.
    std::vector<std::pair<double, std::string>> registered;
    std::mutex mutex;
    VisualRecorder recorder(dir.path(), 0.05);
    recorder.set_register([&](std::int64_t, double timestamp, const std::string& path) {
        std::lock_guard lock(mutex);
        registered.emplace_back(timestamp, path);
    });
    Display* x = XOpenDisplay(display);
    ASSERT_NE(x, nullptr);
    auto paint = [&](unsigned long colour) {
        XSetWindowBackground(x, DefaultRootWindow(x), colour);
        // Setting the background alone does not repaint the window. Clearing it draws the new
        // colour, and XSync waits until the server has done so.
        XClearWindow(x, DefaultRootWindow(x));
        XSync(x, False);
    };
    paint(0x202020);
    recorder.start(7);
    // An unchanging screen: the first image only, however many grabs pass.
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard lock(mutex);
        return registered.size() == 1;
    }));
    // Counted from after the first image, so the five further grabs are all of the unchanged
    // screen.
    const int seen = recorder.grabs();
    EXPECT_TRUE(test::wait_until([&] { return recorder.grabs() >= seen + 5; }));  // several grabs of the same screen
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(registered.size(), 1u);
    }
    paint(0xd03030);
    EXPECT_TRUE(test::wait_until([&] {
        std::lock_guard lock(mutex);
        return registered.size() == 2;
    }));
    recorder.stop();
    XCloseDisplay(x);
    std::lock_guard lock(mutex);
    // Timestamps count seconds from the start of the recording, so the first image lies near zero.
    EXPECT_LT(registered[0].first, 1.0);
    for (const auto& [timestamp, path] : registered) {
        EXPECT_TRUE(fs::exists(path)) << path;
        // The 7 given to start names the folder of this recording.
        EXPECT_EQ(fs::path(path).parent_path(), dir / "7" / "images");
    }

    test::ScopedEnv no_x11("DISPLAY", std::nullopt);
    test::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(VisualRecorder::unavailable_reason(), "not available: a Wayland session without X11");
}

namespace {

// The stream changes a recorder tells, kept for the test thread.
struct StreamLog {
    void attach(BaseRecorder& recorder) {
        recorder.set_on_stream_event([this](const StreamEvent& change) {
            std::lock_guard lock(mutex);
            changes.push_back({change, std::chrono::steady_clock::now()});
        });
    }
    std::optional<std::pair<StreamEvent, std::chrono::steady_clock::time_point>> find(StreamEvent::Kind kind) {
        std::lock_guard lock(mutex);
        for (const auto& change : changes) {
            if (change.first.kind == kind) return change;
        }
        return std::nullopt;
    }
    std::mutex mutex;
    std::vector<std::pair<StreamEvent, std::chrono::steady_clock::time_point>> changes;
};

// Takes every queued chunk into `heard`, checking that they follow one another on the time line.
void drain_into(BaseRecorder& recorder, std::vector<float>& heard) {
    while (auto chunk = recorder.chunk_queue.pop_for(std::chrono::milliseconds(0))) {
        EXPECT_EQ(chunk->start_sample, static_cast<std::int64_t>(heard.size()));
        heard.insert(heard.end(), chunk->samples.begin(), chunk->samples.end());
    }
}

// Where a tone first sounds in a 16 kHz signal (seconds), by 20 ms windows; -1 when it never does.
double tone_onset(const std::vector<float>& x, double hz) {
    const size_t window = 320;
    for (size_t at = 0; at + window <= x.size(); at += window / 2) {
        const std::vector<float> piece(x.begin() + static_cast<std::ptrdiff_t>(at),
                                       x.begin() + static_cast<std::ptrdiff_t>(at + window));
        if (amplitude_at(piece, hz, 16000) > 0.2) return static_cast<double>(at) / 16000.0;
    }
    return -1.0;
}

}  // namespace

// The server killed mid-recording and started again, or hanging for a while: the loss is told
// (at once, or after the stall limit), capture comes back by itself, and sound played after the
// return sits at its real time in the chunks and the MP3 (the gap is silence, not squeezed out).
TEST(RealPulseAudio, ServerKilledOrHangingKeepsTheTimeLine) {
    if (!pulseaudio_installed()) GTEST_SKIP() << "no pulseaudio program";
    struct Case {
        const char* name;
        void (test::PrivatePulse::*fail)();
        bool (*mend)(test::PrivatePulse&);
        const char* reason;
    };
    const Case cases[] = {
        {"killed", &test::PrivatePulse::kill, [](test::PrivatePulse& p) { return p.start(); }, "closed the connection"},
        {"hanging", &test::PrivatePulse::freeze, [](test::PrivatePulse& p) { return p.thaw(), true; }, "sent no audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        test::PrivatePulse pulse(dir / "pulse");
        ASSERT_TRUE(pulse.start());
        test::ScopedEnv server("PULSE_SERVER", pulse.server());
        test::LogCapture log;
        const auto mp3 = dir / "会議 録音" / "meeting.mp3";
        SoundCardRecorder recorder(dir / "chunks", 0, 0, "system", mp3);
        create_mp3_folder(mp3);
        StreamLog stream;
        stream.attach(recorder);
        recorder.start();
        ASSERT_FALSE(recorder.wait_until_open(std::chrono::seconds(10)).has_value());
        std::vector<float> heard;
        ASSERT_TRUE(test::wait_until([&] {
            drain_into(recorder, heard);
            return heard.size() >= 16000u;
        }));

        const auto failed = std::chrono::steady_clock::now();
        (pulse.*c.fail)();
        ASSERT_TRUE(test::wait_until([&] { return stream.find(StreamEvent::Kind::Lost).has_value(); }, std::chrono::seconds(6)));
        const auto lost = *stream.find(StreamEvent::Kind::Lost);
        std::printf("%s: loss told %.2f s after it began: %s\n", c.name,
                    std::chrono::duration<double>(lost.second - failed).count(), lost.first.reason.c_str());
        EXPECT_NE(lost.first.reason.find(c.reason), std::string::npos) << lost.first.reason;
        // The server stays away a while (real time is the point here, not a wait for a thread).
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ASSERT_TRUE(c.mend(pulse));
        ASSERT_TRUE(test::wait_until([&] { return stream.find(StreamEvent::Kind::Restored).has_value(); }));
        const auto restored = *stream.find(StreamEvent::Kind::Restored);
        EXPECT_GE(restored.first.gap_s, 2.0);
        EXPECT_NEAR(restored.first.at_s, lost.first.at_s, 1e-9);

        const double played_at = wall_clock_seconds() - recorder.capture_began();
        auto player = play_tone("private_speakers", 1000, 1.5, dir.path());
        ASSERT_TRUE(player);
        EXPECT_TRUE(player->wait_for(std::chrono::seconds(20)).has_value());
        ASSERT_TRUE(test::wait_until([&] {
            drain_into(recorder, heard);
            return static_cast<double>(heard.size()) / 16000.0 > played_at + 2.0;
        }));
        recorder.stop();
        drain_into(recorder, heard);

        const double onset = tone_onset(heard, 1000);
        ASSERT_GT(onset, 0.0) << "the tone played after the return was not captured";
        // paplay starts within a few tenths of a second; without the gap's silence the tone would
        // sit about restored.gap_s earlier.
        EXPECT_NEAR(onset, played_at, 0.6);
        EXPECT_NEAR(recorder.lost_seconds(), restored.first.gap_s, 1e-9);
        // The MP3 keeps the same time line.
        const auto decoded = speech::decode_audio_16k_mono(mp3);
        EXPECT_NEAR(tone_onset(decoded, 1000), onset, 0.15);
        EXPECT_NEAR(static_cast<double>(decoded.size()) / 16000.0, static_cast<double>(heard.size()) / 16000.0, 1.0);
        EXPECT_TRUE(log.has("the audio stream was lost"));
        EXPECT_TRUE(log.has("the audio stream is back"));
    }
}

// A server that does not come back: capture ends within the reconnect limit, says why, and what
// was captured before is all delivered.
TEST(RealPulseAudio, ServerThatStaysAwayEndsTheCaptureWithItsAudio) {
    if (!pulseaudio_installed()) GTEST_SKIP() << "no pulseaudio program";
    test::TempDir dir;
    test::PrivatePulse pulse(dir / "pulse");
    ASSERT_TRUE(pulse.start());
    test::ScopedEnv server("PULSE_SERVER", pulse.server());
    AudioRecorder recorder(dir / "chunks", 0, 0, "microphone", dir / "mic.mp3");
    recorder.set_reconnect_limit(std::chrono::milliseconds(1500));
    StreamLog stream;
    stream.attach(recorder);
    recorder.start();
    ASSERT_FALSE(recorder.wait_until_open(std::chrono::seconds(10)).has_value());
    std::vector<float> heard;
    ASSERT_TRUE(test::wait_until([&] {
        drain_into(recorder, heard);
        return heard.size() >= 8000u;
    }));
    pulse.kill();
    ASSERT_TRUE(test::wait_until([&] { return recorder.capture_finished(); }, std::chrono::seconds(15)));
    const auto gave_up = stream.find(StreamEvent::Kind::GaveUp);
    ASSERT_TRUE(gave_up.has_value());
    EXPECT_NE(gave_up->first.reason.find("did not come back within"), std::string::npos) << gave_up->first.reason;
    EXPECT_FALSE(stream.find(StreamEvent::Kind::Restored).has_value());
    EXPECT_FALSE(recorder.is_recording());
    drain_into(recorder, heard);
    EXPECT_NEAR(static_cast<double>(heard.size()) / 16000.0, gave_up->first.at_s, 0.2);
    EXPECT_GT(speech::decode_audio_16k_mono(dir / "mic.mp3").size(), 4000u);
}

// A stop asked while the server is away ends the capture at once, without a give-up.
TEST(RealPulseAudio, StopWhileReconnectingEndsAtOnce) {
    if (!pulseaudio_installed()) GTEST_SKIP() << "no pulseaudio program";
    test::TempDir dir;
    test::PrivatePulse pulse(dir / "pulse");
    ASSERT_TRUE(pulse.start());
    test::ScopedEnv server("PULSE_SERVER", pulse.server());
    SoundCardRecorder recorder(dir / "chunks", 0, 0);
    StreamLog stream;
    stream.attach(recorder);
    recorder.start();
    ASSERT_FALSE(recorder.wait_until_open(std::chrono::seconds(10)).has_value());
    pulse.kill();
    ASSERT_TRUE(test::wait_until([&] { return stream.find(StreamEvent::Kind::Lost).has_value(); }));
    recorder.stop();
    EXPECT_TRUE(recorder.capture_finished());
    EXPECT_FALSE(stream.find(StreamEvent::Kind::GaveUp).has_value());
}
