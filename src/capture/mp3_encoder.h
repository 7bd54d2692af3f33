#pragma once
// The MP3 copy of a recording: the `ffmpeg` program fed raw 16-bit little-endian PCM through a
// pipe, writing a mono 64 kbit/s MP3. ffmpeg finishes the file when its input closes, so a
// recording cut short by a crash still leaves a playable MP3 of what was heard; and it writes
// every packet as it is made, so even a kill of the whole process group loses at most about a
// second.
// Used by one capture thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace kesmira::capture {

// Creates the folder an MP3 is to go to; a failure is logged, and recording goes on without it.
void create_mp3_folder(const std::filesystem::path& mp3_path);

class Mp3SideEncoder;
// `seconds` of silence at the encoder's input format, in blocks: a gap in capture keeps the MP3 on
// the recording's time line.
void write_silence(Mp3SideEncoder& encoder, double seconds, int rate_hz, int channels);

class Mp3SideEncoder {
public:
    // `owner` prefixes the log lines ("SoundCardRecorder"). Logs the owner's "not found" warning and
    // returns false when ffmpeg cannot be started.
    // `on_failure` hears once when the file stops being written (the pipe broke: a full disk, an
    // encoder that died), with the reason.
    bool start(const std::filesystem::path& mp3_path, int rate_hz, int channels, const std::string& owner,
               std::function<void(const std::string& reason)> on_failure = {});
    bool running() const { return process_ != nullptr; }
    // Writes one block; a broken pipe is logged once, the encoder dropped and false returned.
    bool write(const std::vector<std::int16_t>& samples);
    // Closes the input and waits at most 2 s for ffmpeg to finish the file.
    void finish();
    ~Mp3SideEncoder();

    // The argument vector for a given file and input format.
    static std::vector<std::string> arguments(const std::filesystem::path& mp3_path, int rate_hz, int channels);

private:
    std::unique_ptr<platform::ChildProcess> process_;
    std::string owner_;
    std::function<void(const std::string&)> on_failure_;
};

}  // namespace kesmira::capture
