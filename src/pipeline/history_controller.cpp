/*
 * Turns stored meeting records into what a user can browse, edit, delete and export. The free
 * functions build file names, Markdown, plain text and Word content from a record without touching
 * the disk; the controller looks the record up by id, hands it to them and passes the result on to
 * be written. Failed exports and edits are logged and come back as false or as a result with a
 * message, while plain lookups let exceptions through and regenerate_minutes rethrows. The state
 * shared between threads is rebuild_, which the index progress callback writes and
 * index_rebuild_state reads under one mutex.
 */
#include "pipeline/history_controller.h"

#include <fmt/format.h>

#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "pipeline/docx_writer.h"
#include "pipeline/transcription_service.h"
#include "platform/file_io.h"
#include "speech/transcript_writer.h"

namespace kesmira::pipeline {
namespace fs = std::filesystem;

namespace {

// The fallback covers a missing title; one stored as an empty string stays empty.
std::string title_of(const store::MeetingRecord& m) { return m.title.value_or("Untitled"); }

// The UTC date of the stored timestamp as eight digits.
std::string safe_date(const store::MeetingRecord& m) {
    // "2024-05-01 09:30:00" gives "2024-05-01" here and "20240501" once the dashes go. Without a
    // space find returns npos, and substr then keeps the whole string.
    std::string date = m.timestamp.substr(0, m.timestamp.find(' '));
    std::erase(date, '-');
    return date;
}

// The break goes between entries and not after the last, so an empty entry becomes a blank line
// and the result ends exactly as its last entry does.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

}  // namespace

// The title alone is sanitized, since it is free text that may hold slashes or colons. An empty
// title leaves its place empty, as in "Knowledge_20240501_.md".
std::string knowledge_file_name(const store::MeetingRecord& meeting) {
    return "Knowledge_" + safe_date(meeting) + "_" + sanitize_filename(title_of(meeting)) + ".md";
}

std::string speakers_file_name(const store::MeetingRecord& meeting) {
    return "Transcript_" + safe_date(meeting) + "_" + sanitize_filename(title_of(meeting)) + "_with_speakers.txt";
}

std::string docx_file_name(const store::MeetingRecord& meeting) {
    return "Minutes_" + safe_date(meeting) + "_" + sanitize_filename(title_of(meeting)) + ".docx";
}

std::string audio_export_name(const store::MeetingRecord& meeting) {
    std::string stamp = meeting.timestamp;
    // Colons are not allowed in Windows file names, and the space goes so that the name is one
    // word: "2024-05-01 09:30:00" becomes "2024-05-01_09-30-00".
    for (char& c : stamp) {
        if (c == ':') c = '-';
        if (c == ' ') c = '_';
    }
    // A copy keeps its own format's extension: a WAV named .mp3 would not play everywhere.
    const std::string extension = fs::path(meeting.audio_path.value_or("")).extension().string();
    // extension() includes its leading dot, so it is appended as it is; ".mp3" is used when the
    // path is missing or has no extension.
    return "export_" + stamp + (extension.empty() ? ".mp3" : extension);
}

std::string knowledge_markdown(const store::MeetingRecord& m) {
    const std::string title = title_of(m);
    const std::string minutes = m.minutes.value_or("");
    return join_lines({
        "---",
        // Quoted as YAML requires, so a title with quotes, colons or line breaks stays one value.
        "title: " + yaml_double_quoted(title),
        "project: " + yaml_double_quoted(m.project_name.value_or("その他")),
        "category: " + yaml_double_quoted(m.category.value_or("")),
        "date: " + yaml_double_quoted(m.timestamp),
        "source: \"Kesmira Export\"",
        "---",
        "",
        "# " + title,
        "",
        "## 議事録 / 要約",
        minutes.empty() ? "(未生成)" : minutes,
        "",
        "---",
        "",
        "## 文字起こし全文",
        "<details>",
        "<summary>クリックして展開</summary>",
        "",
        // With names given to the speakers, the reader sees who said what.
        speaker_names_from_json(m.speaker_names).empty() ? m.transcript.value_or("") : speaker_turn_text(m),
        "",
        "</details>",
    });
}

// The body comes from the segments alone: the stored transcript is not used as a fallback, and a
// record without segments yields just the header lines.
std::string transcript_with_speakers(const store::MeetingRecord& m) {
    std::vector<std::string> lines = {"# " + title_of(m), "Date: " + m.timestamp, "Source: Kesmira Export", "",
                                      "---", "", "## 文字起こし (話者ラベル付き)", ""};
    const auto names = speaker_names_from_json(m.speaker_names);
    for (const auto& segment : m.segments.value_or(std::vector<Segment>{})) {
        // This tests whether a speaker is set and not its number, so speaker 0 is labelled too. A
        // segment without one gets just its time, as in "[75.5s] text".
        const std::string label = segment.speaker ? speaker_label(*segment.speaker, names) + ": " : "";
        lines.push_back(fmt::format("[{:.1f}s] {}{}", segment.start, label, segment.text));
    }
    return join_lines(lines);
}

namespace {

// Segments can exist without any of them carrying a speaker; such a record counts as having none,
// and the callers fall back to the plain transcript.
bool has_speakers(const store::MeetingRecord& m) {
    if (!m.segments) return false;
    return std::any_of(m.segments->begin(), m.segments->end(), [](const Segment& s) { return s.speaker.has_value(); });
}

}  // namespace

// Writes a marker where the speaker changes and not on every segment. The marker's own line
// breaks, added to those of join_lines, leave a blank line on both sides of it.
std::string speaker_marked_text(const store::MeetingRecord& m) {
    if (!has_speakers(m)) return m.transcript.value_or("");
    const auto names = speaker_names_from_json(m.speaker_names);
    std::vector<std::string> pieces = {"## 話者ラベル付き文字起こし\n"};
    std::optional<int> marked;
    for (const auto& segment : *m.segments) {
        // A segment without a speaker neither writes a marker nor resets the current one: speakers
        // 0, none, 0, 1 give markers before the first and the last segment only.
        if (segment.speaker && segment.speaker != marked) {
            pieces.push_back("\n--- " + speaker_label(*segment.speaker, names) + ": ---\n");
            marked = segment.speaker;
        }
        pieces.push_back(segment.text);
    }
    return join_lines(pieces);
}

// Uses the transcript writer's text format, so the turns read as they do in a saved transcript.
// knowledge_markdown embeds the result.
std::string speaker_turn_text(const store::MeetingRecord& m) {
    if (!has_speakers(m)) return m.transcript.value_or("");
    speech::TranscriptionResult result;
    result.text = m.transcript.value_or("");
    result.segments = *m.segments;
    result.speaker_names = speaker_names_from_json(m.speaker_names);
    std::string text = speech::write_transcript(result, speech::TranscriptFormat::Text);
    // One final line break is dropped because join_lines adds its own after this text.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

HistoryController::HistoryController(store::HistoryManager& mgr, std::optional<fs::path> records_dir)
    : mgr_(mgr), records_dir_(records_dir.value_or(app_paths().DEFAULT_RECORDS_DIR)) {}

void HistoryController::start_index_rebuild() {
    try {
        const auto state = mgr_.index_rebuild_progress();
        {
            // The inner block releases the mutex before the rebuild starts. The callback takes the
            // same mutex, so a call made on this thread while it was still held would deadlock.
            std::lock_guard lock(rebuild_->mutex);
            rebuild_->progress = state;
        }
        if (state.finished) return;
        // The callback captures a copy of rebuild_ and not this, so reporting progress does not go
        // through the controller object.
        mgr_.start_index_rebuild([shared = rebuild_](const store::IndexRebuildProgress& progress) {
            std::lock_guard lock(shared->mutex);
            shared->progress = progress;
        });
    } catch (const std::exception& e) {
        KLOG_ERROR("HistoryController: The search index rebuild could not start: {}", e.what());
        // Any lock taken in the try block was released when the exception left it, so locking
        // again here cannot block on this thread's own hold.
        std::lock_guard lock(rebuild_->mutex);
        rebuild_->progress.finished = false;
        rebuild_->progress.error = e.what();
    }
}

// Returns a copy made under the lock, so the caller can read it while the callback stores newer
// progress.
store::IndexRebuildProgress HistoryController::index_rebuild_state() {
    std::lock_guard lock(rebuild_->mutex);
    return rebuild_->progress;
}

store::RoiMetrics HistoryController::get_roi_metrics() { return mgr_.get_roi_metrics(); }
std::vector<store::MeetingRecord> HistoryController::get_meetings() { return mgr_.get_all_meetings(); }
std::vector<store::MeetingRecord> HistoryController::search_meetings(const std::string& query) {
    return mgr_.search_meetings(query);
}

std::vector<store::MeetingRecord> HistoryController::get_filtered_meetings(const std::optional<std::string>& project_name,
                                                                           const std::optional<std::string>& search_query) {
    // Without a project name the list itself stays unset, which is distinct from passing an empty
    // list.
    std::optional<std::vector<std::string>> projects;
    if (project_name) projects = std::vector<std::string>{*project_name};
    return mgr_.get_meetings_filtered(projects, std::nullopt, search_query, 50);
}

// The new name is cleaned as in update_meeting, so "A/B" becomes "A_B" and an empty name the
// default project. The old name is passed unchanged, because it has to match what is stored.
bool HistoryController::reassign_project(const std::string& old_name, const std::string& new_name) {
    return mgr_.reassign_project(old_name, clean_project_name(new_name));
}

std::vector<std::string> HistoryController::get_projects() { return mgr_.get_projects(); }

std::optional<MeetingDetails> HistoryController::get_meeting_details(std::int64_t meeting_id) {
    auto meeting = mgr_.get_meeting(meeting_id);
    if (!meeting) return std::nullopt;
    return MeetingDetails{std::move(*meeting), mgr_.get_visual_context(meeting_id)};
}

// True means that the manager did not throw; an exception is logged and becomes false.
bool HistoryController::update_meeting(std::int64_t meeting_id, const store::ColumnUpdates& values) {
    try {
        // One project is one name, however it was typed.
        store::ColumnUpdates cleaned = values;
        // Only a string value is cleaned. Any other kind, such as null, passes through untouched,
        // and the caller's own map is not altered.
        for (auto& [column, value] : cleaned) {
            if (column == "project_name" && std::holds_alternative<std::string>(value)) {
                value = clean_project_name(std::get<std::string>(value));
            }
        }
        mgr_.update_meeting(meeting_id, cleaned);
        return true;
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to update meeting {}: {}", meeting_id, e.what());
        return false;
    }
}

// Both paths are made canonical first, which resolves symbolic links and ".." in the parts that
// exist, so the comparison is between real locations. A path that cannot be resolved counts as
// outside.
bool HistoryController::in_records_folder(const fs::path& file) const {
    std::error_code ec;
    const auto folder = fs::weakly_canonical(records_dir_, ec);
    if (ec || folder.empty()) return false;
    const auto resolved = fs::weakly_canonical(file, ec);
    if (ec) return false;
    const auto relative = resolved.lexically_relative(folder);
    // For a folder /r, the file /r/a/x.wav gives "a/x.wav" and is accepted. /r2/x.wav gives
    // "../r2/x.wav" and is refused, where a comparison of string prefixes would have let it in.
    // The folder itself gives ".", and paths with no common root give an empty result; both are
    // refused.
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// Tells what would happen to the recording before anything is deleted. With no audio path, or no
// regular file at it, the answer keeps its initial values.
RecordingOnDelete HistoryController::recording_on_delete(std::int64_t meeting_id) {
    RecordingOnDelete answer;
    try {
        const auto meeting = mgr_.get_meeting(meeting_id);
        const std::string audio = meeting ? meeting->audio_path.value_or("") : std::string();
        std::error_code ec;
        if (audio.empty() || !fs::is_regular_file(audio, ec)) return answer;
        answer.path = audio;
        // The count is 1 because this meeting's record still exists; a higher count means that
        // another meeting uses the same file. delete_meeting makes the same check after the
        // deletion and so compares with 0.
        answer.removable =
            !fs::is_symlink(audio, ec) && in_records_folder(audio) && mgr_.count_meetings_with_audio(audio) == 1;
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to look at the recording of meeting {}: {}", meeting_id, e.what());
        // The path may already be set if the count threw; the answer then names the file without
        // offering to remove it.
        answer.removable = false;
    }
    return answer;
}

bool HistoryController::delete_meeting(std::int64_t meeting_id, RecordingChoice recording) {
    std::optional<std::string> audio;
    try {
        if (recording == RecordingChoice::Delete) {
            // The path has to be read before the record is deleted, as it cannot be looked up
            // afterwards. It stays unset unless the caller chose Delete, and that skips the file
            // step below.
            if (const auto meeting = mgr_.get_meeting(meeting_id)) audio = meeting->audio_path;
        }
        mgr_.delete_meeting(meeting_id);
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to delete meeting {}: {}", meeting_id, e.what());
        return false;
    }
    // Checked again now the record is gone: ours, and no record left that plays it.
    std::error_code ec;
    if (audio && !audio->empty() && fs::is_regular_file(*audio, ec) && !fs::is_symlink(*audio, ec) &&
        in_records_folder(*audio)) {
        try {
            // A file that has vanished in the meantime makes remove return false with ec clear, so
            // neither message is logged.
            if (mgr_.count_meetings_with_audio(*audio) == 0 && fs::remove(*audio, ec)) {
                KLOG_INFO("Deleted the recording {} with meeting {}", *audio, meeting_id);
            } else if (ec) {
                KLOG_ERROR("Could not delete the recording {}: {}", *audio, ec.message());
            }
        } catch (const std::exception& e) {
            KLOG_ERROR("Could not check the recording {}: {}", *audio, e.what());
        }
    }
    // The result speaks for the record, which is gone by now; a recording that could not be
    // removed is logged but does not turn it into false.
    return true;
}

std::string HistoryController::regenerate_minutes(std::int64_t meeting_id, const std::string& transcript,
                                                  TranscriptionService& service,
                                                  const std::optional<std::string>& provider,
                                                  const std::optional<std::string>& model,
                                                  const std::optional<llm::MinutesTemplate>& minutes_template) {
    try {
        return service.generate_minutes_for_meeting(meeting_id, transcript, provider, model, minutes_template);
    } catch (const std::exception& e) {
        // Logged here and thrown on, so the caller must handle the failure itself.
        KLOG_ERROR("Failed to regenerate minutes: {}", e.what());
        throw;
    }
}

bool HistoryController::rename_speakers(std::int64_t meeting_id, const SpeakerNames& names) {
    const auto text = speaker_names_to_json(names);
    // Empty text is stored as null, which clears the names. Failures are reported as by
    // update_meeting.
    return update_meeting(meeting_id, {{"speaker_names", text.empty() ? store::ColumnValue(nullptr) : store::ColumnValue(text)}});
}

ExportResult HistoryController::export_audio(std::int64_t meeting_id, const fs::path& target_folder) {
    const auto meeting = mgr_.get_meeting(meeting_id);
    if (!meeting || meeting->audio_path.value_or("").empty()) return {false, "音声ファイルが見つかりません。"};
    const fs::path source = *meeting->audio_path;
    std::error_code ec;
    // The error_code overload reports an unreadable path as false instead of throwing, so it gets
    // the same message as a missing file.
    if (!fs::is_regular_file(source, ec)) return {false, "音声ファイルがディスク上に見つかりません。"};
    try {
        const auto written = platform::copy_to_new_file(source, target_folder, audio_export_name(*meeting));
        return {true, "保存しました: " + written.string()};
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to export audio: {}", e.what());
        return {false, std::string("エクスポート失敗: ") + e.what()};
    }
}

ExportResult HistoryController::export_meeting_as_md(std::int64_t meeting_id, const fs::path& target_folder) {
    const auto meeting = mgr_.get_meeting(meeting_id);
    if (!meeting) return {false, "データが見つかりません。"};
    try {
        const auto written = platform::write_new_file(target_folder, knowledge_file_name(*meeting), knowledge_markdown(*meeting));
        return {true, "ナレッジを書き出しました: " + written.filename().string()};
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to export knowledge md: {}", e.what());
        return {false, std::string("書き出し失敗: ") + e.what()};
    }
}

ExportResult HistoryController::export_transcript_with_speakers(std::int64_t meeting_id, const fs::path& target_folder) {
    const auto meeting = mgr_.get_meeting(meeting_id);
    if (!meeting) return {false, "データが見つかりません。"};
    // Checked up front because transcript_with_speakers would otherwise produce a file with a
    // header and no text.
    if (!meeting->segments || meeting->segments->empty()) return {false, "セグメントデータがありません。"};
    try {
        const auto written =
            platform::write_new_file(target_folder, speakers_file_name(*meeting), transcript_with_speakers(*meeting));
        return {true, "話者付き文字起こしを書き出しました: " + written.filename().string()};
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to export transcript with speakers: {}", e.what());
        return {false, std::string("書き出し失敗: ") + e.what()};
    }
}

namespace {

// Fractions are cut off and negative times become zero: 3725.9 gives 3725, then 1 hour, 62 % 60 =
// 2 minutes and 5 seconds, "01:02:05". Hours do not wrap, so 360000 gives "100:00:00".
std::string clock_text(double seconds) {
    const auto total = static_cast<long long>(std::max(0.0, seconds));
    return fmt::format("{:02d}:{:02d}:{:02d}", total / 3600, total / 60 % 60, total % 60);
}

}  // namespace

// Lays out title, details, minutes and transcript in that order. Missing parts get a placeholder
// line, so no section is left bare.
docx::Document meeting_document(const store::MeetingRecord& m) {
    using Kind = docx::Block::Kind;
    docx::Document document;
    document.title = title_of(m);
    document.blocks.push_back({Kind::Title, document.title, {}});
    // A project name of blanks only is treated like a missing one; otherwise the stored name is
    // used unstripped.
    const std::string project = m.project_name && !strip(*m.project_name).empty() ? *m.project_name : "その他";
    // One paragraph holds all the details, as the writer keeps "\n" as a break within it. The
    // category line is left out when there is none.
    document.blocks.push_back({Kind::Paragraph, "日時: " + m.timestamp + "\nプロジェクト: " + project +
                                                    (m.category && !m.category->empty() ? "\nカテゴリー: " + *m.category : ""),
                               {}});
    auto minutes = docx::blocks_from_markdown(m.minutes.value_or(""));
    // Free-form minutes may begin without a heading of their own.
    if (minutes.empty() || minutes.front().kind != Kind::Heading1) minutes.insert(minutes.begin(), {Kind::Heading1, "議事録", {}});
    // Has to follow the heading step above: a single block is then a heading with nothing under
    // it, whether it was just inserted or was all the minutes contained.
    if (minutes.size() == 1) minutes.push_back({Kind::Paragraph, "（議事録はまだありません）", {}});
    document.blocks.insert(document.blocks.end(), minutes.begin(), minutes.end());

    document.blocks.push_back({Kind::Heading1, "文字起こし", {}});
    const auto names = speaker_names_from_json(m.speaker_names);
    const auto segments = m.segments.value_or(std::vector<Segment>{});
    // Without segments the whole transcript goes in as one paragraph, with no times or speakers,
    // and the loop below has nothing to add.
    if (segments.empty()) {
        const std::string text = m.transcript.value_or("");
        document.blocks.push_back({Kind::Paragraph, text.empty() ? "（文字起こしはありません）" : text, {}});
    }
    for (const auto& segment : segments) {
        const std::string label = segment.speaker ? speaker_label(*segment.speaker, names) + ": " : "";
        document.blocks.push_back({Kind::Paragraph, "[" + clock_text(segment.start) + "] " + label + std::string(strip(segment.text)), {}});
    }
    return document;
}

ExportResult HistoryController::export_meeting_as_docx(std::int64_t meeting_id, const fs::path& target_folder) {
    const auto meeting = mgr_.get_meeting(meeting_id);
    if (!meeting) return {false, "データが見つかりません。"};
    try {
        // The document is built in full as an argument, before write_new_file is entered, so a
        // failure while packing it leaves no partial file in the folder.
        const auto written = platform::write_new_file(target_folder, docx_file_name(*meeting), docx::build_docx(meeting_document(*meeting)));
        return {true, "Word文書を書き出しました: " + written.filename().string()};
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to export docx: {}", e.what());
        return {false, std::string("書き出し失敗: ") + e.what()};
    }
}

std::int64_t HistoryController::sync_knowledge(const std::string& folder) { return mgr_.sync_knowledge(folder); }

}  // namespace kesmira::pipeline
