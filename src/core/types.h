#pragma once
// Records shared by several layers.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kesmira {

// One recognised stretch of speech; times in seconds from the start of the media.
struct Segment {
    double start = 0.0;
    double end = 0.0;
    std::string text;
    std::optional<int> speaker;  // set once speakers are merged in
    bool operator==(const Segment&) const = default;
};

// Payload of "transcription_finished".
struct TranscriptionFinished {
    std::optional<std::int64_t> meeting_id;  // absent for a live recording's first report
    std::string text;
    std::optional<std::string> transformed;  // the minutes, from the transformation worker
    bool operator==(const TranscriptionFinished&) const = default;
};

// Payload of "live_text": the text of one utterance of a live recording. A provisional text is
// what was heard of a running utterance so far (never stored); the final text replaces it.
struct LiveText {
    std::int64_t utterance_id = 0;
    bool provisional = false;
    double audio_start_s = 0.0;  // the audio it covers, on the recording's time line
    double audio_end_s = 0.0;
    std::vector<Segment> segments;  // final texts only; times on the recording's time line
    std::string text;
    double backlog_s = 0.0;  // audio still waiting for its final text when this was published
    bool operator==(const LiveText&) const = default;
};

// The live recording's sound stream stopped, came back, or was given up (capture then ends).
struct CaptureStreamChange {
    enum class Kind { Lost, Restored, GaveUp };
    Kind kind = Kind::Lost;
    std::string reason;   // Lost, GaveUp: what failed (English)
    double at_s = 0.0;    // where on the recording's time line the gap began
    double gap_s = 0.0;   // Restored: seconds recorded as silence; GaveUp: seconds waited
    bool operator==(const CaptureStreamChange&) const = default;
};

}  // namespace kesmira
