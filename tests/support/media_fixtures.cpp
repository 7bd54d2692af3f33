/*
 * Builds speech and deliberately damaged media files by running espeak-ng, sox and ffmpeg, and
 * hands them out as paths in one shared temporary folder. The first call to media_fixtures() runs
 * make_fixtures(), whose steps have to stay in order: the 16 kHz WAV is the source of the later
 * encodings, and the truncated files are cut from finished ones. A command that fails throws,
 * which stops the set from being handed out half made. ffmpeg_reference_samples() stands apart and
 * decodes a given file to floats.
 */
#include "support/media_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "platform/process.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace kesmira::test {

// argv[0] is the program and is named in the exception, so argv must not be empty.
void run_or_fail(const std::vector<std::string>& argv) {
    const auto result = platform::run_process(argv, {.timeout = std::chrono::seconds(120)});
    if (!result.succeeded()) {
        throw std::runtime_error("fixture command failed: " + argv[0] + ": " + result.error + result.stderr_text);
    }
}

static MediaFixtures make_fixtures() {
    static TempDir holder;  // lives for the test program
    MediaFixtures f;
    f.dir = holder.path();
    auto at = [&](const char* name) { return (f.dir / name).string(); };
    f.wav = at("speech.wav");
    run_or_fail({"espeak-ng", "-w", at("raw.wav"),
                 "Good morning everyone. Today we review the budget and decide the schedule for the next release."});
    run_or_fail({"sox", at("raw.wav"), "-r", "16000", "-c", "1", f.wav.string()});
    f.mp3 = at("speech.mp3");
    f.ogg = at("speech.ogg");
    f.mp4 = at("speech.mp4");
    f.stereo_44k = at("speech_stereo.flac");
    run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", f.wav.string(), "-b:a", "64k", f.mp3.string()});
    run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", f.wav.string(), "-c:a", "libvorbis", f.ogg.string()});
    // testsrc has no duration here and would run forever; -shortest ends the file with the speech.
    run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                 "-i", f.wav.string(), "-shortest", "-c:v", "mpeg4", "-c:a", "aac", f.mp4.string()});
    run_or_fail({"sox", f.wav.string(), "-r", "44100", "-c", "2", f.stereo_44k.string()});

    f.piped_wav = at("piped.wav");
    {
        // Called directly because the WAV itself arrives on stdout. ffmpeg cannot seek back in a
        // pipe to fill in the sizes, so the header keeps its placeholders.
        const auto piped = platform::run_process(
            {"ffmpeg", "-nostdin", "-loglevel", "error", "-i", f.wav.string(), "-f", "wav", "pipe:1"},
            {.timeout = std::chrono::seconds(120)});
        if (!piped.succeeded()) throw std::runtime_error("fixture command failed: ffmpeg to a pipe: " + piped.stderr_text);
        write_file(f.piped_wav, piped.stdout_text);
    }
    f.vbr_mp3 = at("vbr.mp3");
    // Eight seconds of silence come before the speech. Their VBR frames are small, so a duration
    // worked out from the opening bitrate comes out much too long.
    run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "anullsrc=r=16000:cl=mono:d=8", "-i", f.wav.string(), "-filter_complex", "[0][1]concat=n=2:v=0:a=1",
                 "-c:a", "libmp3lame", "-q:a", "0", "-write_xing", "0", f.vbr_mp3.string()});

    f.video_only = at("video_only.mp4");
    run_or_fail({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc=size=160x120:rate=10:duration=3", "-c:v", "mpeg4", f.video_only.string()});

    f.random_bytes = at("random.mp3");
    {
        // The fixed seed gives the same 65,536 bytes on every run.
        std::mt19937 random(7);
        std::string noise(64 * 1024, '\0');
        for (auto& c : noise) c = static_cast<char>(random());
        write_file(f.random_bytes, noise);
    }
    const std::string wav_bytes = read_file(f.wav);
    f.truncated_wav = at("truncated.wav");
    // The header at the front survives the cut and still states the full length: of 150,000 bytes,
    // 50,000 remain.
    write_file(f.truncated_wav, wav_bytes.substr(0, wav_bytes.size() / 3));
    const std::string mp4_bytes = read_file(f.mp4);
    f.truncated_mp4 = at("truncated.mp4");
    // ffmpeg by default writes the MP4 index after the media data, so the first half lacks it.
    write_file(f.truncated_mp4, mp4_bytes.substr(0, mp4_bytes.size() / 2));

    f.tiny_model = at("tiny-model.bin");
    run_or_fail({make_whisper_model_binary(), f.tiny_model.string()});
    return f;
}

const MediaFixtures& media_fixtures() {
    // If a command throws, the static stays unset and the next call builds again in the same
    // folder, where -y lets ffmpeg overwrite leftovers.
    static const MediaFixtures fixtures = make_fixtures();
    return fixtures;
}

std::vector<float> ffmpeg_reference_samples(const fs::path& file) {
    const auto result = platform::run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-ar",
                                               "16000", "-ac", "1", "-f", "f32le", "-"},
                                              {.timeout = std::chrono::seconds(60), .max_output_bytes = 512u << 20});
    if (!result.succeeded()) throw std::runtime_error("ffmpeg failed: " + result.stderr_text);
    // Four bytes make a sample, so one second is 64,000 bytes and 16,000 floats; an incomplete
    // last sample is dropped. The copy takes the bytes as they are, which needs a little-endian
    // host.
    std::vector<float> samples(result.stdout_text.size() / sizeof(float));
    std::memcpy(samples.data(), result.stdout_text.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace kesmira::test
