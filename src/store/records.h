#pragma once
// The records the store hands out.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/types.h"

namespace kesmira::store {

// The project of documents from the knowledge folder that name none of their own. Stored as it
// is (older stores hold this value); the window shows it under a Japanese label.
inline constexpr const char* KNOWLEDGE_LIBRARY_PROJECT = "Knowledge Library";

// One row of `meetings` (a meeting or a knowledge document). Nullable columns are optional.
struct MeetingRecord {
    std::int64_t id = 0;
    std::string timestamp;  // UTC, "YYYY-MM-DD HH:MM:SS"
    std::optional<std::string> title;
    std::optional<std::string> transcript;
    // The stored JSON text; list operations hand out only this.
    std::optional<std::string> transcript_segments;
    // Decoded segments; set by get only (nothing when the column is empty or not valid JSON).
    std::optional<std::vector<Segment>> segments;
    std::optional<std::string> minutes;
    std::optional<std::string> minutes_model;
    std::optional<std::string> audio_path;
    std::optional<std::string> model_info;
    std::optional<std::string> project_name;
    std::optional<std::string> category;
    std::optional<std::string> source_type;
    std::optional<std::string> file_path;
    std::optional<double> file_mtime;
    // The names given to the speakers, as stored (see speaker_names_from_json).
    std::optional<std::string> speaker_names;

    // Set by search_hybrid only.
    std::optional<std::string> search_type;
    std::optional<double> rank_score;
};

struct VisualContextRecord {
    std::int64_t id = 0;
    std::int64_t meeting_id = 0;
    double timestamp = 0.0;  // seconds from the start of the recording
    std::string image_path;
    std::string description;
    std::string ocr_text;
};

// What the knowledge scanner needs to know of an indexed document.
struct DocumentIndexEntry {
    std::int64_t id = 0;
    std::string file_path;
    std::optional<double> file_mtime;
};

struct RoiMetrics {
    std::int64_t total_chars = 0;
    std::int64_t estimated_minutes = 0;
    std::int64_t cost_avoided_jpy = 0;
    double time_saved_hours = 0.0;
};

// A value for `update`: NULL, a number, text, or segments (stored as JSON).
using ColumnValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::optional<std::vector<Segment>>>;
using ColumnUpdates = std::vector<std::pair<std::string, ColumnValue>>;

}  // namespace kesmira::store
