#pragma once
// Records shared by several layers.
#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace kesmira
