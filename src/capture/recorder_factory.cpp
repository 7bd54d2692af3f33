/*
 * Maps the source name to the recorder class that captures it, passing the other settings through
 * unchanged.
 */
#include "capture/recorder_factory.h"

#include "capture/audio_recorder.h"
#include "capture/mixed_recorder.h"
#include "capture/sound_card_recorder.h"

namespace kesmira::capture {

// Names are compared exactly, including case. Anything other than "system" or "mixed", even an
// empty or misspelt name, gives an AudioRecorder instead of an error.
std::unique_ptr<BaseRecorder> create_recorder(const std::filesystem::path& output_dir, int segment_time, int overlap,
                                              const std::string& source, const std::filesystem::path& mp3_path) {
    if (source == "system") return std::make_unique<SoundCardRecorder>(output_dir, segment_time, overlap, source, mp3_path);
    if (source == "mixed") return std::make_unique<MixedRecorder>(output_dir, segment_time, overlap, source, mp3_path);
    return std::make_unique<AudioRecorder>(output_dir, segment_time, overlap, source, mp3_path);
}

}  // namespace kesmira::capture
