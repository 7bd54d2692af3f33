#pragma once
// Speech and media files made at test time with espeak-ng, sox and ffmpeg (once per test program),
// plus the tiny random-weight Whisper model.
#include <filesystem>
#include <string>
#include <vector>

namespace kesmira::test {

struct MediaFixtures {
    std::filesystem::path dir;
    std::filesystem::path wav, mp3, ogg, mp4;     // the same speech (~5 s) in four containers
    std::filesystem::path stereo_44k;             // the speech as 44.1 kHz stereo FLAC
    std::filesystem::path random_bytes;           // not media
    std::filesystem::path truncated_wav;          // the header promises more than the file holds
    std::filesystem::path piped_wav;              // written to a pipe: RIFF and data sizes 0xFFFFFFFF
    std::filesystem::path vbr_mp3;                // VBR without a Xing frame, silent start: the
                                                  // bitrate estimate of its duration is far off
    std::filesystem::path truncated_mp4;          // cut in the middle
    std::filesystem::path video_only;             // a video without sound
    std::filesystem::path tiny_model;             // random-weight Whisper model in ggml format
};

const MediaFixtures& media_fixtures();

// What the ffmpeg program gives for `-ar 16000 -ac 1 -f f32le`.
std::vector<float> ffmpeg_reference_samples(const std::filesystem::path& file);

// Runs a program and fails the test when it does not succeed.
void run_or_fail(const std::vector<std::string>& argv);

}  // namespace kesmira::test
