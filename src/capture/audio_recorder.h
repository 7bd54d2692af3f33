#pragma once
// Records the default microphone alone, asked directly for the chunk format (16 kHz mono, blocks
// of 1024 frames); the MP3 copy is of exactly what is read. Thread-safety as BaseRecorder.
#include "capture/base_recorder.h"

namespace kesmira::capture {

class AudioRecorder : public BaseRecorder {
public:
    AudioRecorder(std::filesystem::path output_dir = {}, int segment_time = 30, int overlap = 5,
                  std::string source = "microphone", std::filesystem::path mp3_path = {});
    ~AudioRecorder() override;
    void start() override;

protected:
    const char* class_name() const override { return "AudioRecorder"; }

private:
    void run();
    std::filesystem::path mp3_path_;
};

}  // namespace kesmira::capture
