#pragma once
// Records what the computer plays: the default output's monitor, at the device's own rate and
// channel count; blocks of 100 ms become mono 16 kHz chunk samples, and the device stream goes
// unchanged to the MP3 copy. Thread-safety as BaseRecorder.
#include "capture/base_recorder.h"

namespace kesmira::capture {

class SoundCardRecorder : public BaseRecorder {
public:
    SoundCardRecorder(std::filesystem::path output_dir = {}, int segment_time = 30, int overlap = 5,
                      std::string source = "system", std::filesystem::path mp3_path = {});
    ~SoundCardRecorder() override;
    void start() override;
    const std::filesystem::path& mp3_path() const { return mp3_path_; }

protected:
    const char* class_name() const override { return "SoundCardRecorder"; }

private:
    void run();
    std::filesystem::path mp3_path_;
};

}  // namespace kesmira::capture
