#include <gtest/gtest.h>

#include <cmath>

#include "speech/media_decoder.h"
#include "speech/whisper_engine.h"
#include "support/media_fixtures.h"

using namespace kesmira;
namespace fs = std::filesystem;

TEST(MediaDecoder, GivesTheSameSamplesAsTheFfmpegProgramForEveryContainer) {
    const auto& f = test::media_fixtures();
    // A WAV written to a pipe and a VBR MP3 whose header misjudges its length are complete files.
    for (const auto& file : {f.wav, f.mp3, f.ogg, f.mp4, f.stereo_44k, f.piped_wav, f.vbr_mp3}) {
        const auto ours = speech::decode_audio_16k_mono(file);
        const auto reference = test::ffmpeg_reference_samples(file);
        ASSERT_GT(reference.size(), 16000u * 3) << file;
        // The resampler's flush may differ by a few samples at the very end.
        EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(reference.size()), 32.0) << file;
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
    struct Case {
        fs::path file;
        std::string reason;
    } cases[] = {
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
    EXPECT_THROW(speech::decode_audio_16k_mono(test::media_fixtures().mp3, &cancel), speech::TranscriptionCancelled);
}
