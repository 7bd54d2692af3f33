#pragma once
// The history screen's way into the meeting store: listing, filtering, editing and deletion passed
// through to the history manager, failures turned into answers the screen shows as they are, and
// the three exports of a meeting. Toolkit-free, so the command line uses it too.
// Holds nothing shared; thread-safe as the history manager is. Exports write a new file and never
// replace one: a taken name gets a number, and the message names the file written.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/speaker_names.h"
#include "llm/minutes_template.h"
#include "store/history_manager.h"
#include "store/records.h"

namespace kesmira::pipeline {

class TranscriptionService;

struct MeetingDetails {
    store::MeetingRecord meeting;  // segments decoded
    std::vector<store::VisualContextRecord> visual_contexts;
};

// (success, message for the user)
using ExportResult = std::pair<bool, std::string>;

// What becomes of a meeting's recording when the meeting is deleted.
struct RecordingOnDelete {
    std::filesystem::path path;  // the recording on disk; empty when there is none
    // The program's own copy (in its records folder) that no other record plays: the user may
    // have it deleted with the meeting. Any other file is only ever left where it is.
    bool removable = false;
};

enum class RecordingChoice { Keep, Delete };

class HistoryController {
public:
    // `records_dir`: the folder of the program's recording copies (default: the application's).
    explicit HistoryController(store::HistoryManager& mgr,
                               std::optional<std::filesystem::path> records_dir = std::nullopt);

    store::HistoryManager& mgr() { return mgr_; }

    store::RoiMetrics get_roi_metrics();
    std::vector<store::MeetingRecord> get_meetings();
    std::vector<store::MeetingRecord> search_meetings(const std::string& query);
    std::vector<store::MeetingRecord> get_filtered_meetings(const std::optional<std::string>& project_name = std::nullopt,
                                                            const std::optional<std::string>& search_query = std::nullopt);
    bool reassign_project(const std::string& old_name, const std::string& new_name = "その他");
    std::vector<std::string> get_projects();
    std::optional<MeetingDetails> get_meeting_details(std::int64_t meeting_id);
    bool update_meeting(std::int64_t meeting_id, const store::ColumnUpdates& values);
    // Deletes the record; with RecordingChoice::Delete also its recording, when that is still
    // removable once the record is gone (see RecordingOnDelete). False when the record stays.
    bool delete_meeting(std::int64_t meeting_id, RecordingChoice recording = RecordingChoice::Keep);
    RecordingOnDelete recording_on_delete(std::int64_t meeting_id);
    // Stores the names given to the meeting's speakers (an empty set forgets them); false on failure.
    bool rename_speakers(std::int64_t meeting_id, const SpeakerNames& names);
    // Throws what the service throws, after logging it.
    std::string regenerate_minutes(std::int64_t meeting_id, const std::string& transcript, TranscriptionService& service,
                                   const std::optional<std::string>& provider = std::nullopt,
                                   const std::optional<std::string>& model = std::nullopt,
                                   const std::optional<llm::MinutesTemplate>& minutes_template = std::nullopt);

    ExportResult export_audio(std::int64_t meeting_id, const std::filesystem::path& target_folder);
    ExportResult export_meeting_as_md(std::int64_t meeting_id, const std::filesystem::path& target_folder);
    ExportResult export_transcript_with_speakers(std::int64_t meeting_id, const std::filesystem::path& target_folder);
    // A Word document: title, date and project, the minutes (their headings, items and tables as
    // Word's), then the transcript with times and speakers.
    ExportResult export_meeting_as_docx(std::int64_t meeting_id, const std::filesystem::path& target_folder);

    std::int64_t sync_knowledge(const std::string& folder);

    // Starts the background rebuild of a search index of an older layout, if the store holds one;
    // index_rebuild_state then gives its latest progress without touching the database, so a
    // screen may poll it on the UI thread.
    void start_index_rebuild();
    store::IndexRebuildProgress index_rebuild_state();

private:
    // Whether the file lies in the records folder (after resolving links and "..").
    bool in_records_folder(const std::filesystem::path& file) const;

    store::HistoryManager& mgr_;
    std::filesystem::path records_dir_;
    // Shared with the manager's worker, which may outlive this controller.
    struct RebuildState {
        std::mutex mutex;
        store::IndexRebuildProgress progress;
    };
    std::shared_ptr<RebuildState> rebuild_ = std::make_shared<RebuildState>();
};

// The export texts, for a meeting record (segments decoded).
std::string knowledge_markdown(const store::MeetingRecord& meeting);
std::string transcript_with_speakers(const store::MeetingRecord& meeting);
namespace docx {
struct Document;
}
docx::Document meeting_document(const store::MeetingRecord& meeting);
// The detail view's speaker text: "## 話者ラベル付き文字起こし", then the segments with a marker
// line ("--- {label}: ---") where the speaker changes; the plain transcript without speakers.
std::string speaker_marked_text(const store::MeetingRecord& meeting);
// The full text one line per speaker turn ("{label}: …"); the plain transcript without speakers.
std::string speaker_turn_text(const store::MeetingRecord& meeting);
// "Knowledge_{date}_{title}.md" and "Transcript_{date}_{title}_with_speakers.txt".
std::string knowledge_file_name(const store::MeetingRecord& meeting);
std::string speakers_file_name(const store::MeetingRecord& meeting);
// "Minutes_{date}_{title}.docx".
std::string docx_file_name(const store::MeetingRecord& meeting);
// "export_{timestamp with - and _}" and the recording's own extension (".mp3" when it has none).
std::string audio_export_name(const store::MeetingRecord& meeting);

}  // namespace kesmira::pipeline
