/*
 * Checks that speech::decode_audio_16k_mono turns media files into the same 16 kHz mono floats as
 * a reference decode, and that bad input, a set cancel flag or an absent plug-in ends in the right
 * exception. The inputs are shared fixtures, variants made by running ffmpeg, or WAVs whose header
 * and samples are written by hand. Which libraries are mapped into the process is part of what is
 * checked, and one loaded by an earlier test can still be there, so two tests look at that state
 * before they decode.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "speech/media_decoder.h"
#include "speech/whisper_engine.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

// A mono 32-bit float WAV with any declared rate.
void write_float_wav(const fs::path& file, uint32_t rate, const std::vector<float>& body) {
    const auto data_bytes = static_cast<uint32_t>(body.size() * sizeof(float));
    std::ofstream out(file, std::ios::binary);
    // Integers go out in the machine's own byte order, which makes a valid WAV only on a
    // little-endian host.
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    // The RIFF size counts what follows it: 4 bytes of WAVE, 24 of the fmt chunk, 8 of the data
    // chunk's head, then the samples. A body of 4000 floats gives 16000 data bytes and a size of
    // 16036. The byte rate, rate * 4, must fit 32 bits: 1'000'000'000 Hz gives 4,000,000,000, just
    // below the limit of 4,294,967,295.
    out.write("RIFF", 4), u32(36 + data_bytes), out.write("WAVEfmt ", 8), u32(16), u16(3), u16(1), u32(rate),
        u32(rate * 4), u16(4), u16(32), out.write("data", 4), u32(data_bytes);
    out.write(reinterpret_cast<const char*>(body.data()), data_bytes);
}

// Whether a library of that file name is mapped into this process.
bool loaded(const std::string& library) {
    // Linux lists one mapping per line with the path of the mapped file, so a substring such as
    // "libavcodec" matches whatever version suffix follows it. If the list cannot be opened the
    // loop does not run and the answer is false.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(library) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(MediaDecoder, PlainWavsAreReadWithoutFfmpegAndGiveFfmpegsSamples) {
    // ctest runs each test in its own process; run in one process with the others, the plug-in
    // may already be loaded.
    const bool loaded_before = loaded("libkesmira-media.so");
    const auto& f = test::media_fixtures();
    struct Case {
        std::string name;
        std::vector<std::string> ffmpeg_options;
        bool plain;
    } cases[] = {
        {"s16.wav", {"-c:a", "pcm_s16le"}, true},
        {"f32.wav", {"-c:a", "pcm_f32le"}, true},
        // Everything else FFmpeg converts: other sample formats, channels and rates.
        {"s24.wav", {"-c:a", "pcm_s24le"}, false},
        {"u8.wav", {"-c:a", "pcm_u8"}, false},
        {"stereo.wav", {"-ac", "2"}, false},
        {"rate22k.wav", {"-ar", "22050"}, false},
        {"f32.w64", {"-c:a", "pcm_f32le", "-f", "w64"}, false},
    };
    // Plain files have to be decoded before the others: once a converted file has brought FFmpeg
    // in, a later check that it is not loaded could not hold. The partition keeps this true
    // wherever a new row is added, and leaves the order within both groups alone.
    std::stable_partition(std::begin(cases), std::end(cases), [](const Case& c) { return c.plain; });
    for (const auto& c : cases) {
        const auto file = f.dir / ("variant_" + c.name);
        std::vector<std::string> command{"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", f.wav.string()};
        // The options stand after -i and before the output name, where ffmpeg applies them to the
        // output and not to the input.
        command.insert(command.end(), c.ffmpeg_options.begin(), c.ffmpeg_options.end());
        command.push_back(file.string());
        test::run_or_fail(command);
        const auto ours = speech::decode_audio_16k_mono(file);
        const auto reference = test::ffmpeg_reference_samples(file);
        if (c.plain) {
            // A plain file needs no resampling, so the vectors must match exactly, length
            // included.
            EXPECT_EQ(ours, reference) << c.name;
            // With the plug-in mapped before the test began, this condition holds whatever the
            // decoder does.
            EXPECT_TRUE(loaded_before || !loaded("libavcodec")) << c.name << " loaded FFmpeg";
        } else {
            // 32 samples are 2 ms at 16 kHz, room for resamplers that end differently.
            EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(reference.size()), 32.0) << c.name;
            EXPECT_TRUE(loaded("libkesmira-media.so")) << c.name;
        }
    }
}

TEST(MediaDecoder, WithoutTheMediaPluginPlainWavsStillDecodeAndOtherFilesSayWhatToDo) {
    // Pointing the variable at a missing file proves nothing once the plug-in is in the process,
    // so the test is skipped then.
    if (loaded("libkesmira-media.so")) GTEST_SKIP() << "the plug-in is loaded already (run through ctest)";
    const auto& f = test::media_fixtures();
    test::ScopedEnv plugin("KESMIRA_MEDIA_PLUGIN", (f.dir / "no-such-plugin.so").string());
    EXPECT_GT(speech::decode_audio_16k_mono(f.wav).size(), 16000u * 3);
    try {
        speech::decode_audio_16k_mono(f.mp3);
        // Reached only if the call above returned. An exception other than MediaError is not
        // caught here and fails the test too.
        ADD_FAILURE() << "an MP3 decoded without the plug-in";
    } catch (const speech::MediaError& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(f.mp3.string()), std::string::npos) << message;
        EXPECT_NE(message.find("cannot load the media plug-in"), std::string::npos) << message;
        EXPECT_NE(message.find("reinstall kesmira"), std::string::npos) << message;
    }
}

TEST(MediaDecoder, GivesTheSameSamplesAsTheFfmpegProgramForEveryContainer) {
    const auto& f = test::media_fixtures();
    // A WAV written to a pipe and a VBR MP3 whose header misjudges its length are complete files.
    for (const auto& file : {f.wav, f.mp3, f.ogg, f.mp4, f.stereo_44k, f.piped_wav, f.vbr_mp3}) {
        const auto ours = speech::decode_audio_16k_mono(file);
        const auto reference = test::ffmpeg_reference_samples(file);
        ASSERT_GT(reference.size(), 16000u * 3) << file;
        // The resampler's flush may differ by a few samples at the very end.
        EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(reference.size()), 32.0) << file;
        // The lengths may differ by up to 32, so only the common part is compared. If nothing was
        // decoded, n is 0, the energy below becomes 0 / 0, and NaN fails the check for silence.
        const size_t n = std::min(ours.size(), reference.size());
        double max_diff = 0.0, energy = 0.0;
        for (size_t i = 0; i < n; ++i) {
            max_diff = std::max(max_diff, static_cast<double>(std::abs(ours[i] - reference[i])));
            energy += static_cast<double>(ours[i]) * ours[i];
        }
        EXPECT_LT(max_diff, 2e-3) << file;
        EXPECT_GT(energy / static_cast<double>(n), 1e-5) << file << ": decoded silence";
    }
}

TEST(MediaDecoder, BadFilesFailWithAMessageNamingTheFile) {
    const auto& f = test::media_fixtures();
    // Headers that make a few bytes stand for hours, or the resampler's set-up take seconds.
    const auto one_hertz = f.dir / "one_hertz.wav", gigahertz = f.dir / "gigahertz.wav";
    // 4000 samples at 1 Hz claim 4000 s, which would be 64 million samples at 16 kHz. At 1 GHz the
    // same body lasts 4 microseconds.
    write_float_wav(one_hertz, 1, std::vector<float>(4000, 0.5f));
    write_float_wav(gigahertz, 1'000'000'000, std::vector<float>(4000, 0.5f));
    struct Case {
        fs::path file;
        std::string reason;
    } cases[] = {
        {one_hertz, "too few for sound"},
        {gigahertz, "more than any sound recording has"},
        {f.random_bytes, "not a media file"},
        {f.truncated_mp4, "not a media file"},
        {f.video_only, "no audio stream"},
        {f.dir / "missing.wav", "does not exist"},
    };
    for (const auto& c : cases) {
        try {
            speech::decode_audio_16k_mono(c.file);
            ADD_FAILURE() << c.file << " decoded without an error";
        } catch (const speech::MediaError& e) {
            const std::string message = e.what();
            // Path and reason are looked for separately, so the wording around them may change
            // without breaking the test.
            EXPECT_NE(message.find(c.file.string()), std::string::npos) << message;
            EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        }
    }
}

TEST(MediaDecoder, AFileShorterThanItsHeaderPromisesGivesTheAudioThatIsThere) {
    // As the ffmpeg program does: a header's length is an estimate, and what decodes is kept.
    const auto& f = test::media_fixtures();
    const auto ours = speech::decode_audio_16k_mono(f.truncated_wav);
    EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(test::ffmpeg_reference_samples(f.truncated_wav).size()), 32.0);
    EXPECT_GT(ours.size(), 16000u);
}

TEST(MediaDecoder, CancelFlagStopsDecoding) {
    std::atomic<bool> cancel{true};
    // The flag is set before the call, so a decoder that never looks at it would return samples
    // and fail here.
    EXPECT_THROW(speech::decode_audio_16k_mono(test::media_fixtures().mp3, &cancel), speech::TranscriptionCancelled);
}

TEST(MediaDecoder, AStreamThatChangesItsChannelsMidwayDecodesWhole) {
    // Broadcast recordings and joined files switch between stereo and mono inside one stream.
    const auto dir = test::media_fixtures().dir;
    const auto stereo = dir / "switch_stereo.aac", mono = dir / "switch_mono.aac", joined = dir / "switch.aac";
    test::run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=3", "-ac", "2",
                       "-c:a", "aac", stereo.string()});
    test::run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=f=300:d=3:sample_rate=22050",
                       "-ac", "1", "-c:a", "aac", mono.string()});
    {
        // Each frame of an .aac file carries its own header, so files joined byte by byte still
        // form one stream. The inner block closes the output, and so flushes it, before the
        // decoder opens the file.
        std::ofstream out(joined, std::ios::binary);
        for (const auto& part : {stereo, mono, stereo}) {
            std::ifstream in(part, std::ios::binary);
            out << in.rdbuf();
        }
    }
    const auto samples = speech::decode_audio_16k_mono(joined);
    // Three parts of 3 s make 9 s; the tolerance leaves room for the padding the AAC encoder adds
    // at each part's ends.
    EXPECT_NEAR(static_cast<double>(samples.size()) / speech::WHISPER_SAMPLE_RATE_HZ, 9.0, 0.3);
    // The mono part is sound, not silence or noise read from the wrong place.
    double energy = 0.0;
    // Seconds 4 to 5 lie well inside the mono part, which runs from about 3 to 6 s. A full-scale
    // sine has a mean square of 0.5, so a value above 0.6 cannot be a clean tone.
    for (size_t i = 16000 * 4; i < 16000 * 5; ++i) energy += static_cast<double>(samples[i]) * samples[i];
    EXPECT_GT(energy / 16000.0, 0.002);
    EXPECT_LT(energy / 16000.0, 0.6);
}

TEST(MediaDecoder, SamplesThatAreNoNumbersBecomeSilence) {
    // A float WAV may hold NaN or infinity; the detector and the engine must never see them.
    const auto file = test::media_fixtures().dir / "not_numbers.wav";
    std::vector<float> body(16000 * 2, 0.25f);
    for (size_t i = 0; i < body.size(); i += 7) body[i] = std::nanf("");
    // NaN falls on 0, 7, 14 and so on, infinity on 3, 14, 25; index 14 gets both and ends as
    // infinity. Index 1 is in neither series, so it must come back as 0.25.
    for (size_t i = 3; i < body.size(); i += 11) body[i] = INFINITY;
    write_float_wav(file, 16000, body);
    const auto samples = speech::decode_audio_16k_mono(file);
    // The file is already 16 kHz mono, so bad samples must be replaced in place: dropping them
    // would shift all later times.
    ASSERT_EQ(samples.size(), body.size());
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); }));
    EXPECT_FLOAT_EQ(samples[1], 0.25f);
}
