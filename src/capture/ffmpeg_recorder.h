#pragma once
// Records an audio device through the `ffmpeg` program, reading its raw 16 kHz mono float output;
// the same process can write the MP3 copy. On Linux the device is the default output's monitor
// through ffmpeg's PulseAudio input. No audio source selects it; it is the alternative for
// machines where the direct capture does not work. Thread-safety as BaseRecorder.
//
// The device-listing parser and scoring are kept for listings in ffmpeg's DirectShow format.
#include <memory>

#include "capture/base_recorder.h"
#include "platform/process.h"

namespace kesmira::capture {

struct ListedAudioDevice {
    std::string name;              // display name (first quoted text on the "(audio)" line)
    std::string alternative_name;  // the "Alternative name" of the next line, if any
    int score = 0;
};

inline constexpr const char* FALLBACK_DSHOW_DEVICE = "ステレオ ミキサー (Realtek(R) Audio)";

// Audio devices of a DirectShow device listing (ffmpeg's error output), scored, best first.
std::vector<ListedAudioDevice> parse_dshow_audio_devices(const std::string& listing);
int score_audio_device(const std::string& display_name);
// The device to record from a scored listing: the best one's alternative name, else its display
// name, when its score is above 0; else FALLBACK_DSHOW_DEVICE.
std::string choose_dshow_device(const std::vector<ListedAudioDevice>& devices);

class FFmpegRecorder : public BaseRecorder {
public:
    FFmpegRecorder(std::filesystem::path output_dir = {}, int segment_time = 30, int overlap = 5,
                   std::string source = "system", std::filesystem::path mp3_path = {});
    ~FFmpegRecorder() override;
    void start() override;
    void stop() override;
    // The PulseAudio device to record (the default output's monitor, else "default").
    std::string _get_system_audio_device();
    std::vector<std::string> command(const std::string& device) const;

protected:
    const char* class_name() const override { return "FFmpegRecorder"; }

private:
    void run();
    std::filesystem::path mp3_path_;
    std::mutex process_mutex_;
    platform::ChildProcess* process_ = nullptr;  // while it runs; owned by the capture thread
};

}  // namespace kesmira::capture
