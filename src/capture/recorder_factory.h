#pragma once
// The recorder for an audio source: "system" → SoundCardRecorder, "mixed" → MixedRecorder, any
// other text ("microphone" included) → AudioRecorder. Not started.
#include <filesystem>
#include <memory>
#include <string>

#include "capture/base_recorder.h"

namespace kesmira::capture {

std::unique_ptr<BaseRecorder> create_recorder(const std::filesystem::path& output_dir = {}, int segment_time = 30,
                                              int overlap = 5, const std::string& source = "system",
                                              const std::filesystem::path& mp3_path = {});

}  // namespace kesmira::capture
