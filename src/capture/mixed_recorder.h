#pragma once
// Records both sides of a meeting: what the computer plays (the default output's monitor) and
// the default microphone, read in turn in 50 ms blocks on one thread, each converted to mono
// 16 kHz and averaged. The MP3 copy is of the mix. Thread-safety as BaseRecorder.
#include "capture/base_recorder.h"

namespace kesmira::capture {

// (loopback + microphone) × 0.5 over the shorter of the two; the longer one's rest is dropped.
std::vector<float> mix_blocks(const std::vector<float>& loopback, const std::vector<float>& microphone);
// The mix as the MP3 input: × 32767, fraction dropped towards zero.
std::vector<std::int16_t> to_pcm16(const std::vector<float>& mix);

class MixedRecorder : public BaseRecorder {
public:
    MixedRecorder(std::filesystem::path output_dir = {}, int segment_time = 30, int overlap = 5,
                  std::string source = "mixed", std::filesystem::path mp3_path = {});
    ~MixedRecorder() override;
    void start() override;

protected:
    const char* class_name() const override { return "MixedRecorder"; }

private:
    void run();
    std::filesystem::path mp3_path_;
};

}  // namespace kesmira::capture
