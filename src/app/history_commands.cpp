#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "app/progress_line.h"
#include "core/config_manager.h"
#include "core/local_time.h"
#include "core/speaker_names.h"
#include "core/text.h"
#include "llm/query_analyzer.h"
#include "pipeline/history_controller.h"
#include "pipeline/transcription_service.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/interrupt.h"
#include "speech/transcript_writer.h"
#include "store/history_manager.h"

namespace kesmira::cli {
namespace {

namespace fs = std::filesystem;

using nlohmann::ordered_json;

// Handed to raise_flag_on_interrupt and polled by the reindex command's stop callback. It is
// atomic and global because the interrupt arrives outside the command's own flow.
std::atomic<bool> g_stop_reindex{false};

// While an index of an older layout is being replaced, searches still find what it finds, but not
// yet the other spellings of a word: the user is told, once per search.
void note_index_rebuild(store::HistoryManager& manager) {
    const auto state = manager.index_rebuild_progress();
    if (state.finished) return;
    std::fprintf(
        stderr,
        "note: the search index is being rebuilt (%lld of %lld records); until it is done, other spellings of a "
        "word are not found. 'kesmira reindex' finishes it now.\n",
        static_cast<long long>(state.done), static_cast<long long>(state.total));
}

// A missing value becomes null and not an empty text, so that a reader of the JSON can tell the
// two apart.
ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The ordered JSON type keeps the fields in the order written here. Both list and search use this
// form, and show adds the screen captures to it.
ordered_json to_json(const store::MeetingRecord& r) {
    ordered_json json = {
        {"id", r.id},
        {"timestamp", r.timestamp},
        {"title", optional_json(r.title)},
        {"transcript", optional_json(r.transcript)},
        {"transcript_segments", optional_json(r.transcript_segments)},
        {"minutes", optional_json(r.minutes)},
        {"minutes_model", optional_json(r.minutes_model)},
        {"audio_path", optional_json(r.audio_path)},
        {"model_info", optional_json(r.model_info)},
        {"project_name", optional_json(r.project_name)},
        {"category", optional_json(r.category)},
        {"source_type", optional_json(r.source_type)},
        {"file_path", optional_json(r.file_path)},
        {"file_mtime", r.file_mtime ? ordered_json(*r.file_mtime) : ordered_json(nullptr)},
    };
    // When parsed segments exist, they replace the stored text under transcript_segments with an
    // array of objects. Otherwise the field stays a string or null, so a reader of the JSON must
    // be ready for all three.
    if (r.segments) {
        ordered_json segments = ordered_json::array();
        for (const auto& s : *r.segments) {
            ordered_json item = {{"start", s.start}, {"end", s.end}, {"text", s.text}};
            // The key is left out, not set to null, when the segment has no speaker.
            if (s.speaker) item["speaker"] = *s.speaker;
            segments.push_back(std::move(item));
        }
        json["transcript_segments"] = std::move(segments);
    }
    return json;
}

void print_json(const ordered_json& json) {
    // Stored text may hold bytes that are not valid UTF-8. The replace handler swaps them for a
    // replacement character, where the default one would throw and lose the whole output.
    std::printf("%s\n", json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// Stored text comes from files, models and other people: on a terminal it is shown, never obeyed.
std::string shown(const std::optional<std::string>& text) { return one_printable_line(text.value_or("")); }

// Columns line up by display width, so Japanese names (two columns a character) do too.
void print_table(const std::vector<store::MeetingRecord>& records) {
    if (records.empty()) {
        // Goes to standard error, so an empty result leaves standard output empty.
        std::fprintf(stderr, "No records.\n");
        return;
    }
    auto row = [](const std::string& id, const std::string& date, const std::string& type, const std::string& project,
                  const std::string& category, const std::string& title) {
        // The id is aligned to the right by adding spaces in front: "42" gets four of them. The
        // size test keeps the unsigned subtraction from wrapping for ids of more than six digits.
        // The title comes last and is not padded, since no column follows it.
        const std::string line = fit_to_width(std::string(id.size() < 6 ? 6 - id.size() : 0, ' ') + id, 6) + "  " +
                                 fit_to_width(date, 19) + "  " + fit_to_width(type, 8) + "  " +
                                 fit_to_width(project, 16) + "  " + fit_to_width(category, 12) + "  " + title;
        std::printf("%s\n", line.c_str());
    };
    row("ID", "DATE", "TYPE", "PROJECT", "CATEGORY", "TITLE");
    for (const auto& r : records) {
        // A record without a source type is shown as a meeting, here and in the show command; the
        // JSON form keeps the null.
        row(std::to_string(r.id), utc_to_local_text(r.timestamp), shown(r.source_type.value_or("meeting")),
            shown(r.project_name), shown(r.category), shown(r.title));
    }
}

// The history controller speaks the window's language; its export failures in English here.
std::string english_export_error(const std::string& message, std::int64_t id) {
    // Recognises the controller's messages by their exact text, so a message reworded there has to
    // be changed here too. One that is not recognised is passed on unchanged.
    const std::string record = "record " + std::to_string(id);
    if (message == "データが見つかりません。") return "no record with ID " + std::to_string(id);
    if (message == "音声ファイルが見つかりません。") return record + " has no recording";
    if (message == "音声ファイルがディスク上に見つかりません。") return "the recording of " + record + " is no longer on disk";
    if (message == "セグメントデータがありません。") return record + " has no timed segments to label with speakers";
    // These messages carry the cause after the prefix, and the cause is kept: "書き出し失敗: disk full"
    // becomes "cannot write the file: disk full".
    for (const std::string prefix : {"書き出し失敗: ", "エクスポート失敗: "}) {
        if (message.starts_with(prefix)) return "cannot write the file: " + message.substr(prefix.size());
    }
    return message;
}

// Formats seconds as minutes, seconds and hundredths. Minutes are not carried into hours, so 3725
// seconds print as 62:05.00.
std::string clock(double seconds) {
    // Adding 0.5 rounds to the nearest millisecond, and the later divisions cut off the rest. 75.5
    // seconds give 75500 ms, which splits into 1 minute, 15 seconds and 50 hundredths: 01:15.50.
    const long long ms = static_cast<long long>(seconds * 1000.0 + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld.%02lld", ms / 60000, ms / 1000 % 60, ms / 10 % 100);
    return text;
}

// The store's searches analyse their text with the configured language model.
store::QueryAnalysis analyze_with_model(const std::string& query, const std::vector<std::string>& projects,
                                        const std::vector<std::string>& categories) {
    // The analyzer is built anew for each query, because it takes the project and category names
    // passed with that query.
    llm::QueryAnalyzer analyzer(projects, categories);
    auto result = analyzer.analyze(query);
    return {std::move(result.projects), std::move(result.categories), std::move(result.keywords), result.own_keywords};
}

// The way to the store for the commands below. Each call sets the query analyzer and looks for
// recordings that were cut off, reporting each recovered one on standard error. Since it is called
// inside the lambdas, asking for help or mistyping an option never opens the store.
store::HistoryManager& history() {
    try {
        auto& manager = store::history_mgr();
        manager.set_query_analyzer(analyze_with_model);
        for (const auto& kept : pipeline::recover_interrupted_recordings(manager)) {
            std::fprintf(stderr, "%s\n", pipeline::recovered_recording_line(kept).c_str());
        }
        return manager;
    } catch (const store::HistoryError& e) {
        // HistoryError is turned into the command line's own failure type, which ends with exit
        // code 1.
        throw CommandError(e.what());
    }
}

}  // namespace

void add_history_commands(CLI::App& parent, std::vector<Command>& commands) {
    auto json = std::make_shared<bool>(false);
    auto limit = std::make_shared<int>(50);

    auto* list = parent.add_subcommand("list", "List stored meetings and documents, newest first");
    list->add_flag("--json", *json, "Print the records as JSON");
    list->add_option("--limit", *limit, "At most this many records")->check(CLI::Range(1, 1000000));
    commands.push_back({list, [json, limit] {
        auto records = history().get_all_meetings();
        if (records.size() > static_cast<size_t>(*limit)) records.resize(static_cast<size_t>(*limit));
        if (*json) {
            ordered_json array = ordered_json::array();
            for (const auto& r : records) array.push_back(to_json(r));
            print_json(array);
        } else {
            print_table(records);
        }
    }});

    struct SearchArgs {
        std::string query;
        std::vector<std::string> projects, categories;
        int limit = 50;
        bool json = false;
    };
    auto search_args = std::make_shared<SearchArgs>();
    auto* search = parent.add_subcommand("search", "Full-text search over meetings and documents");
    search->add_option("QUERY", search_args->query,
                       "Search text; put -- before a text that begins with '-' (kesmira search -- -x)")
        ->required();
    search->add_option("--project", search_args->projects, "Only this project (repeatable)");
    search->add_option("--category", search_args->categories, "Only this category (repeatable)");
    search->add_option("--limit", search_args->limit, "At most this many records")->check(CLI::Range(1, 1000000));
    search->add_flag("--json", search_args->json, "Print the records as JSON");
    commands.push_back({search, [search_args] {
        if (strip(search_args->query).empty()) {
            throw UsageError("the search text is empty; type a word to look for, or use 'kesmira list' to see every record");
        }
        std::vector<store::MeetingRecord> records;
        try {
            records = history().get_meetings_filtered(
                search_args->projects.empty() ? std::nullopt : std::optional(search_args->projects),
                search_args->categories.empty() ? std::nullopt : std::optional(search_args->categories),
                search_args->query, search_args->limit);
        } catch (const store::InvalidSearchQuery& e) {
            throw UsageError(std::string("invalid search query: ") + e.what());
        }
        note_index_rebuild(history());
        if (search_args->json) {
            ordered_json array = ordered_json::array();
            for (const auto& r : records) array.push_back(to_json(r));
            print_json(array);
        } else {
            print_table(records);
        }
    }});

    auto show_id = std::make_shared<std::int64_t>(0);
    auto show_json = std::make_shared<bool>(false);
    auto* show = parent.add_subcommand("show", "Show one record with its segments and screen captures");
    show->add_option("ID", *show_id, "Record id")->required();
    show->add_flag("--json", *show_json, "Print the record as JSON");
    commands.push_back({show, [show_id, show_json] {
        auto& h = history();
        const auto record = h.get_meeting(*show_id);
        if (!record) throw CommandError("no record with ID " + std::to_string(*show_id));
        const auto visuals = h.get_visual_context(*show_id);
        if (*show_json) {
            auto json = to_json(*record);
            json["visual_context"] = ordered_json::array();
            for (const auto& v : visuals) {
                json["visual_context"].push_back({{"id", v.id},
                                                  {"meeting_id", v.meeting_id},
                                                  {"timestamp", v.timestamp},
                                                  {"image_path", v.image_path},
                                                  {"description", v.description},
                                                  {"ocr_text", v.ocr_text}});
            }
            print_json(json);
            return;
        }
        std::printf("ID:        %lld\nDate:      %s\nTitle:     %s\nProject:   %s\nCategory:  %s\nType:      %s\n",
                    static_cast<long long>(record->id), utc_to_local_text(record->timestamp).c_str(), shown(record->title).c_str(),
                    shown(record->project_name).c_str(), shown(record->category).c_str(),
                    shown(record->source_type.value_or("meeting")).c_str());
        if (record->audio_path && !record->audio_path->empty()) std::printf("Recording: %s\n", shown(record->audio_path).c_str());
        if (record->file_path && !record->file_path->empty()) std::printf("File:      %s\n", shown(record->file_path).c_str());
        if (record->segments && !record->segments->empty()) {
            std::printf("\nSegments:\n");
            const auto names = speaker_names_from_json(record->speaker_names);
            for (const auto& s : *record->segments) {
                const std::string speaker = s.speaker ? " " + one_printable_line(speaker_label(*s.speaker, names)) + ":" : "";
                std::printf("[%s - %s]%s %s\n", clock(s.start).c_str(), clock(s.end).c_str(), speaker.c_str(),
                            one_printable_line(s.text).c_str());
            }
        } else {
            std::printf("\nTranscript:\n%s\n", without_control_chars(record->transcript.value_or("")).c_str());
        }
        if (record->minutes && !record->minutes->empty()) {
            std::printf("\nMinutes:\n%s\n", without_control_chars(*record->minutes).c_str());
        }
        if (!visuals.empty()) {
            std::printf("\nScreen captures:\n");
            for (const auto& v : visuals) std::printf("%s  %s\n", clock(v.timestamp).c_str(), one_printable_line(v.image_path).c_str());
        }
    }});

    auto delete_id = std::make_shared<std::int64_t>(0);
    auto* remove = parent.add_subcommand("delete", "Delete one record (its recording files stay on disk)");
    remove->add_option("ID", *delete_id, "Record id")->required();
    commands.push_back({remove, [delete_id] {
        auto& h = history();
        if (!h.get_meeting(*delete_id)) throw CommandError("no record with ID " + std::to_string(*delete_id));
        h.delete_meeting(*delete_id);
        std::fprintf(stderr, "Deleted record %lld.\n", static_cast<long long>(*delete_id));
    }});

    auto* projects = parent.add_subcommand("projects", "List the project names in use");
    commands.push_back({projects, [] {
        auto names = history().get_projects();
        std::sort(names.begin(), names.end());
        for (const auto& name : names) std::printf("%s\n", one_printable_line(name).c_str());
    }});

    auto* stats = parent.add_subcommand("stats", "What the stored text would have cost to produce otherwise");
    commands.push_back({stats, [] {
        const auto m = history().get_roi_metrics();
        std::printf("total_chars=%lld\nestimated_minutes=%lld\ncost_avoided_jpy=%lld\ntime_saved_hours=%.1f\n",
                    static_cast<long long>(m.total_chars), static_cast<long long>(m.estimated_minutes),
                    static_cast<long long>(m.cost_avoided_jpy), m.time_saved_hours);
    }});

    auto* reindex = parent.add_subcommand(
        "reindex", "Finish rebuilding the search index after an upgrade (safe to interrupt; it goes on next time)");
    commands.push_back(
        {reindex, [] {
             auto& manager = history();
             const auto before = manager.index_rebuild_progress();
             if (before.finished) {
                 std::printf("records=%lld\nrebuilt=0\n", static_cast<long long>(before.total));
                 return;
             }
             platform::raise_flag_on_interrupt(g_stop_reindex);
             const auto start = std::chrono::steady_clock::now();
             std::optional<ProgressLine> line;
             line.emplace("Rebuilding the search index");
             const auto state = manager.rebuild_index(
                 [&line](const store::IndexRebuildProgress& progress) {
                     if (progress.total > 0) {
                         line->update(static_cast<double>(progress.done) / static_cast<double>(progress.total));
                     }
                 },
                 [] { return g_stop_reindex.load(); });
             line->finish();
             if (!state.finished) {
                 throw CommandError("interrupted after " + std::to_string(state.done) + " of " +
                                    std::to_string(state.total) + " records; run 'kesmira reindex' again to go on");
             }
             std::printf("records=%lld\nrebuilt=1\nseconds=%.1f\n", static_cast<long long>(state.total),
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
         }});

    auto* knowledge = parent.add_subcommand("knowledge", "The knowledge folder of your own documents");
    knowledge->require_subcommand(1);
    auto folder = std::make_shared<std::string>();
    auto* sync = knowledge->add_subcommand("sync", "Index new and changed documents (.md .txt .csv .pdf .docx .xlsx .pptx), drop vanished ones");
    sync->add_option("DIR", *folder, "Folder to scan (default: the configured knowledge_dir)");
    commands.push_back({sync, [folder] {
        std::string dir = *folder;
        if (dir.empty()) dir = ConfigManager().get_knowledge_dir();
        if (dir.empty()) {
            throw UsageError("no knowledge folder is configured: pass DIR, or run 'kesmira config set knowledge_dir DIR'");
        }
        std::error_code ec;
        if (!std::filesystem::exists(dir, ec)) throw CommandError("the knowledge folder does not exist: " + dir);
        if (!std::filesystem::is_directory(dir, ec)) {
            throw UsageError(dir + " is a file, not a folder: pass the folder that holds your documents");
        }
        // A first sync of a large folder takes a while: a person at a terminal sees it move.
        std::optional<ProgressLine> line;
        if (platform::stderr_is_terminal()) line.emplace("Indexing");
        const auto report = history().sync_knowledge_report(dir, [&line](std::size_t done, std::size_t total) {
            if (line && total > 0) line->update(static_cast<double>(done) / static_cast<double>(total));
        });
        if (line) line->finish();
        for (const auto& path : report.truncated) {
            std::fprintf(stderr, "note: %s is larger than %llu MB; only its first %llu MB were indexed.\n",
                         without_control_chars(path).c_str(),
                         static_cast<unsigned long long>(store::MAX_INDEXED_DOCUMENT_BYTES / (1024 * 1024)),
                         static_cast<unsigned long long>(store::MAX_INDEXED_DOCUMENT_BYTES / (1024 * 1024)));
        }
        // One line per file left out, naming it and why: the rest of the folder is indexed.
        for (const auto& failure : report.failed) {
            const std::string extension = to_lower_ascii(std::filesystem::path(failure.path).extension().string());
            std::fprintf(stderr, "warning: %s could not be indexed: it %s%s\n", without_control_chars(failure.path).c_str(),
                         store::document_problem_text(failure.problem, extension).c_str(),
                         failure.detail.empty() ? "" : without_control_chars(" (" + failure.detail + ")").c_str());
        }
        std::printf("processed=%d\nrecord_change=%+lld\n", report.processed, static_cast<long long>(report.change));
        if (!report.failed.empty()) throw ExitCode(1);  // the rest was indexed; these files were not
    }});

    struct ExportArgs {
        std::int64_t id = 0;
        std::string format;
        std::string output;
    };
    auto export_args = std::make_shared<ExportArgs>();
    auto* exporter = parent.add_subcommand("export", "Write a stored meeting to a folder (never over an existing file)");
    exporter->add_option("ID", export_args->id, "Meeting id")->required();
    exporter->add_option("--format", export_args->format,
                         "audio (the recording), md (knowledge file), speakers (text with speaker labels), srt, vtt, json or "
                         "docx (Word: minutes and transcript)")
        ->required()
        ->check(CLI::IsMember({"audio", "md", "speakers", "srt", "vtt", "json", "docx"}));
    exporter->add_option("-o,--output", export_args->output, "Folder to write into")->required();
    commands.push_back({exporter, [export_args] {
        std::error_code ec;
        if (!std::filesystem::is_directory(export_args->output, ec)) {
            throw UsageError("--output: the folder " + export_args->output + " does not exist; create it first");
        }
        pipeline::HistoryController controller(history());
        const auto& format = export_args->format;
        pipeline::ExportResult result;
        if (format == "audio") {
            result = controller.export_audio(export_args->id, export_args->output);
        } else if (format == "md") {
            result = controller.export_meeting_as_md(export_args->id, export_args->output);
        } else if (format == "speakers") {
            result = controller.export_transcript_with_speakers(export_args->id, export_args->output);
        } else if (format == "docx") {
            result = controller.export_meeting_as_docx(export_args->id, export_args->output);
        } else {
            const auto record = controller.mgr().get_meeting(export_args->id);
            if (!record) throw CommandError("no record with ID " + std::to_string(export_args->id));
            speech::TranscriptionResult transcript;
            transcript.text = record->transcript.value_or("");
            transcript.segments = record->segments.value_or(std::vector<Segment>{});
            transcript.speaker_names = speaker_names_from_json(record->speaker_names);
            for (const auto& segment : transcript.segments) transcript.duration_s = std::max(transcript.duration_s, segment.end);
            const auto kind = *speech::transcript_format_named(format);
            std::string name = pipeline::speakers_file_name(*record);
            name = name.substr(0, name.size() - std::string("_with_speakers.txt").size()) + "." + format;
            try {
                const auto written =
                    platform::write_new_file(export_args->output, name, speech::write_transcript(transcript, kind));
                result = {true, "written: " + written.filename().string()};
            } catch (const std::exception& e) {
                throw CommandError(std::string("cannot write the file: ") + e.what());
            }
        }
        if (!result.first) throw CommandError(english_export_error(result.second, export_args->id));
        // The window's message ends with the name written; a terminal gets the path in English.
        const auto colon = result.second.find(": ");
        const fs::path written = colon == std::string::npos ? fs::path() : fs::path(result.second.substr(colon + 2));
        const fs::path shown_path = written.is_absolute() ? written : fs::path(export_args->output) / written;
        std::printf("Wrote %s\n", one_printable_line(shown_path.string()).c_str());
    }});

    struct UpdateArgs {
        std::int64_t id = 0;
        std::optional<std::string> title, project, category;
    };
    auto update_args = std::make_shared<UpdateArgs>();
    auto* update = parent.add_subcommand("update", "Change a stored meeting's title, project or category");
    update->add_option("ID", update_args->id, "Meeting id")->required();
    update->add_option("--title", update_args->title, "New title");
    update->add_option("--project", update_args->project, "New project");
    update->add_option("--category", update_args->category, "New category (empty to clear)");
    commands.push_back({update, [update_args] {
        store::ColumnUpdates values;
        if (update_args->title) {
            const std::string title(strip(*update_args->title));
            if (title.empty()) throw UsageError("--title: a title cannot be empty");
            values.emplace_back("title", title);
        }
        if (update_args->project) {
            const std::string project(strip(*update_args->project));
            if (project.empty()) throw UsageError("--project: a project name cannot be empty");
            values.emplace_back("project_name", project);
        }
        if (update_args->category) values.emplace_back("category", std::string(strip(*update_args->category)));
        if (values.empty()) throw UsageError("nothing to change: give --title, --project or --category");
        pipeline::HistoryController controller(history());
        if (!controller.mgr().get_meeting(update_args->id)) {
            throw CommandError("no record with ID " + std::to_string(update_args->id));
        }
        if (!controller.update_meeting(update_args->id, values)) {
            throw CommandError("the meeting could not be changed; the log says why");
        }
        std::printf("Updated record %lld.\n", static_cast<long long>(update_args->id));
    }});
}

}  // namespace kesmira::cli
