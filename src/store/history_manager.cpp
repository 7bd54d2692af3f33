/*
 * Puts one object in front of the meeting, visual-context and knowledge-scanning layers, which
 * share a single DatabaseConnection. Failures to add, update or delete a meeting come back as
 * HistoryError, while plain reads let the store's exceptions through. A filtered search gathers
 * words from the text itself, then the analyzer, then the glossary, and goes on without the last
 * two if they fail. The index rebuild works in timed steps and slows down while a mark file beside
 * the database is held by a live recording.
 */
#include "store/history_manager.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/file_io.h"
#include "store/glossary.h"

namespace kesmira::store {

// own_keywords stays unset, so the filtered search takes the whole query as one of the text's own
// words: 見積 予算 joins the terms as a single entry, unless it is there already or would widen a
// quoted phrase.
QueryAnalysis keyword_only_analysis(const std::string& query) { return QueryAnalysis{{}, {}, {query}}; }

HistoryManager::HistoryManager(const std::optional<std::string>& db_path, QueryAnalyzerFn analyzer)
    : analyzer_(analyzer ? std::move(analyzer) : QueryAnalyzerFn([](const std::string& query, const auto&, const auto&) {
          return keyword_only_analysis(query);
      })) {
    KLOG_INFO("HistoryManager: Initializing (DB Path: {})", db_path.value_or("default"));
    try {
        connection_ = std::make_unique<DatabaseConnection>(db_path.value_or(app_paths().DEFAULT_DB_PATH.string()));
        meetings_ = std::make_unique<MeetingRepository>(*connection_);
        visuals_ = std::make_unique<VisualContextRepository>(*connection_);
        scanner_ = std::make_unique<KnowledgeScanner>(*meetings_);
        meetings_->init_db();
        visuals_->init_db();
        KLOG_DEBUG("HistoryManager: Database layers initialized.");
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to initialize database: {}", e.what());
        throw HistoryError(std::string("Database initialization failed: ") + e.what());
    }
}

// A search already under way keeps the copy it took. An empty function would throw
// std::bad_function_call when called, which the search catches and answers with the text's own
// words.
void HistoryManager::set_query_analyzer(QueryAnalyzerFn analyzer) {
    std::lock_guard lock(analyzer_mutex_);
    analyzer_ = std::move(analyzer);
}

std::int64_t HistoryManager::add_meeting(const NewMeeting& meeting) {
    try {
        return meetings_->add(meeting);
    } catch (const std::exception& e) {
        KLOG_ERROR("Error adding meeting: {}", e.what());
        throw HistoryError(std::string("Meeting storage failed: ") + e.what());
    }
}

void HistoryManager::add_visual_context(std::int64_t meeting_id, double timestamp_sec, const std::string& image_path,
                                        const std::string& description, const std::string& ocr_text) {
    try {
        visuals_->add(meeting_id, timestamp_sec, image_path, description, ocr_text);
    } catch (const std::exception& e) {
        KLOG_WARNING("Error adding visual context: {}", e.what());
    }
}

void HistoryManager::update_meeting(std::int64_t meeting_id, const ColumnUpdates& values) {
    try {
        meetings_->update(meeting_id, values);
    } catch (const std::exception& e) {
        KLOG_ERROR("Error updating meeting {}: {}", meeting_id, e.what());
        throw HistoryError(std::string("Update failed: ") + e.what());
    }
}

bool HistoryManager::append_live_segments(std::int64_t meeting_id, const std::vector<Segment>& segments) {
    try {
        // False is passed on without an exception. A failure is not logged here, unlike in the
        // other meeting writes, so the thrown message is the only trace this method leaves.
        return meetings_->append_live(meeting_id, segments);
    } catch (const std::exception& e) {
        throw HistoryError(std::string("Live save failed: ") + e.what());
    }
}

void HistoryManager::update_minutes(std::int64_t meeting_id, const std::string& minutes, const std::string& model_name) {
    ColumnUpdates values = {{"minutes", minutes}};
    // Without a model name the stored minutes_model stays as it was, even though the minutes are
    // replaced.
    if (!model_name.empty()) values.emplace_back("minutes_model", model_name);
    update_meeting(meeting_id, values);
}

void HistoryManager::delete_meeting(std::int64_t meeting_id) {
    try {
        meetings_->remove(meeting_id);
        KLOG_INFO("delete_meeting: Deleted record ID={}", meeting_id);
    } catch (const std::exception& e) {
        KLOG_ERROR("Error deleting meeting {}: {}", meeting_id, e.what());
        throw HistoryError(std::string("Deletion failed: ") + e.what());
    }
}

std::optional<MeetingRecord> HistoryManager::get_meeting(std::int64_t meeting_id) { return meetings_->get(meeting_id); }

std::vector<VisualContextRecord> HistoryManager::get_visual_context(std::int64_t meeting_id) {
    return visuals_->get_by_meeting(meeting_id);
}

std::vector<MeetingRecord> HistoryManager::get_all_meetings() { return meetings_->list_all(); }

std::vector<MeetingRecord> HistoryManager::get_meetings_filtered(const std::optional<std::vector<std::string>>& project_names,
                                                                 const std::optional<std::vector<std::string>>& categories,
                                                                 const std::optional<std::string>& search_query,
                                                                 int limit) {
    RankedSearch request;
    if (project_names) request.projects = *project_names;
    if (categories) request.categories = *categories;
    request.limit = limit;
    if (search_query && !strip(*search_query).empty()) {
        // The text's own words come first, whatever the analyzer makes of it.
        request.terms = search_terms(*search_query);
        try {
            QueryAnalyzerFn analyzer;
            {
                // The lock covers just the copy. Held during the call, it would make other
                // searches wait for a slow analyzer and deadlock an analyzer that sets a new one.
                std::lock_guard lock(analyzer_mutex_);
                analyzer = analyzer_;
            }
            const auto analysis = analyzer(*search_query, get_projects(), get_categories());
            request.preferred_projects = analysis.projects;
            request.preferred_categories = analysis.categories;
            // With 5 keywords, an own_keywords of 2 makes the first two own and the other three
            // related; unset or 9 makes all five own.
            const size_t own = std::min(analysis.own_keywords.value_or(analysis.keywords.size()), analysis.keywords.size());
            // A copy, because add_to lengthens request.terms: the quoted-phrase test has to see
            // the words typed, not those the analyzer added a moment before.
            const std::vector<std::string> typed = request.terms;
            auto add_to = [&typed](std::vector<std::string>& list, const std::string& word) {
                // A quoted phrase stays exact: no analyser's word brings its variants back.
                if (widens_quoted_phrase(typed, word)) return;
                if (!strip(word).empty() && std::find(list.begin(), list.end(), word) == list.end()) list.push_back(word);
            };
            for (size_t i = 0; i < analysis.keywords.size(); ++i) {
                if (i < own) {
                    add_to(request.terms, analysis.keywords[i]);
                } else if (std::find(request.terms.begin(), request.terms.end(), analysis.keywords[i]) == request.terms.end()) {
                    add_to(request.related_terms, analysis.keywords[i]);
                }
            }
            if (!analysis.keywords.empty()) {
                std::string joined;
                for (const auto& keyword : analysis.keywords) joined += (joined.empty() ? "" : " OR ") + keyword;
                KLOG_INFO("HistoryManager: Expanded search query -> {}", joined);
            }
        } catch (const std::exception& e) {
            KLOG_WARNING("HistoryManager: Query expansion failed: {}", e.what());
            // Clears what may have been filled in before the failure. The terms stay, as they
            // begin with the words typed.
            request.preferred_projects.clear();
            request.preferred_categories.clear();
            request.related_terms.clear();
        }
        // A glossary term and its reading find each other; the spelling typed still comes first.
        if (!connection_->in_memory()) {
            // Glossary opens the database by its path with a connection of its own; for an
            // in-memory store that would be a different, empty database, hence the test above.
            try {
                const std::vector<std::string> typed = request.terms;
                // Constructing the Glossary creates its table when it is missing. The terms of all
                // projects are used, even when the search is limited to some.
                for (const auto& other : glossary_spellings(*search_query, Glossary(db_path()).list())) {
                    if (widens_quoted_phrase(typed, other)) continue;
                    if (std::find(request.terms.begin(), request.terms.end(), other) != request.terms.end()) continue;
                    if (std::find(request.related_terms.begin(), request.related_terms.end(), other) ==
                        request.related_terms.end()) {
                        request.related_terms.push_back(other);
                    }
                }
            } catch (const std::exception& e) {
                KLOG_WARNING("HistoryManager: The glossary could not be read for the search: {}", e.what());
            }
        }
    }
    return meetings_->search_ranked(request);
}

std::vector<MeetingRecord> HistoryManager::search_ranked(const RankedSearch& request) {
    return meetings_->search_ranked(request);
}

// True says that the call went through, not that a record moved. False covers an empty old name,
// two equal names and a failure of the store.
bool HistoryManager::reassign_project(const std::string& old_name, const std::string& new_name) {
    if (old_name.empty() || old_name == new_name) return false;
    try {
        meetings_->reassign_project(old_name, new_name);
        return true;
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to reassign project: {}", e.what());
        return false;
    }
}

// The project's records are kept and move to その他. For その他 itself the answer is false, since the
// old and new names are then equal.
bool HistoryManager::delete_project(const std::string& project_name) { return reassign_project(project_name, "その他"); }

std::vector<std::string> HistoryManager::get_projects() { return meetings_->get_distinct_projects(); }

std::vector<std::string> HistoryManager::get_categories() { return meetings_->get_distinct_categories(); }

std::vector<MeetingRecord> HistoryManager::search_meetings(const std::string& query, int limit) {
    return meetings_->search_filtered(std::nullopt, std::nullopt, query, limit);
}

std::vector<MeetingRecord> HistoryManager::search_hybrid(const std::string& query, int limit) {
    auto hits = meetings_->search_filtered(std::nullopt, std::nullopt, query, limit);
    const std::string needle = fold_case(query);
    for (auto& hit : hits) {
        hit.search_type = "keyword";
        // Scores run from 0.9 to 1.7: a hit in both title and minutes gets 0.9 + 0.5 + 0.3, and
        // one in neither keeps 0.9. The folded query is looked for as one piece, so two words
        // score only where they stand together as typed.
        double score = 0.9;
        if (fold_case(hit.title.value_or("")).find(needle) != std::string::npos) score += 0.5;
        if (hit.minutes && fold_case(*hit.minutes).find(needle) != std::string::npos) score += 0.3;
        hit.rank_score = score;
    }
    // Stable, so hits of equal score keep the order the search gave them.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const MeetingRecord& a, const MeetingRecord& b) { return *a.rank_score > *b.rank_score; });
    // A negative limit counts as 0 and gives an empty list; cast directly to size_t it would
    // become a huge number.
    if (hits.size() > static_cast<size_t>(std::max(0, limit))) hits.resize(static_cast<size_t>(std::max(0, limit)));
    return hits;
}

RoiMetrics HistoryManager::get_roi_metrics() { return meetings_->get_roi_metrics(); }

std::int64_t HistoryManager::count_meetings() { return meetings_->count(); }
std::int64_t HistoryManager::count_meetings_with_audio(const std::string& audio_path) {
    return meetings_->count_with_audio(audio_path);
}

std::vector<DocumentIndexEntry> HistoryManager::get_document_index() { return meetings_->list_document_index(); }

std::int64_t HistoryManager::sync_knowledge(const std::string& knowledge_dir) {
    return sync_knowledge_report(knowledge_dir).change;
}

HistoryManager::KnowledgeSyncReport HistoryManager::sync_knowledge_report(const std::string& knowledge_dir,
                                                                         const KnowledgeScanProgress& progress) {
    KnowledgeSyncReport report;
    const auto before = count_meetings();
    auto scanned = scanner_->scan(knowledge_dir, progress);
    report.processed = scanned.processed;
    report.truncated = std::move(scanned.truncated);
    report.failed = std::move(scanned.failed);
    // A net figure over the whole store: 10 records before and 8 after give -2, and records that
    // others add or delete during the scan count too.
    report.change = count_meetings() - before;
    return report;
}

IndexRebuildProgress HistoryManager::index_rebuild_progress() {
    return meetings_->index_rebuild_progress();
}

std::optional<platform::FileInUseMark> HistoryManager::mark_live_saving() {
    if (connection_->in_memory()) return std::nullopt;
    const std::filesystem::path mark = live_saving_mark_path();
    try {
        // What counts is that the mark is held, not that the file exists, so a file left by an
        // earlier recording is simply taken up again.
        platform::create_new_file(mark);  // false: it is there already
        return platform::FileInUseMark::acquire(mark);
    } catch (const std::exception& e) {
        KLOG_WARNING("HistoryManager: The live-saving mark {} could not be made: {}", mark.string(), e.what());
        return std::nullopt;
    }
}

bool HistoryManager::live_saving() const {
    return !connection_->in_memory() && platform::file_in_use(live_saving_mark_path());
}

// Named after the database, as in meetings.db.recording for meetings.db, so processes using the
// same path find the same mark.
std::filesystem::path HistoryManager::live_saving_mark_path() const {
    return std::filesystem::path(connection_->db_path() + ".recording");
}

// Returns the last state reached, which is unfinished when stop ended the loop. Stop is asked
// before each step and about every 5 ms during a pause; a step under way runs to its end.
IndexRebuildProgress HistoryManager::rebuild_index(const IndexRebuildCallback& progress,
                                                   const std::function<bool()>& stop) {
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::duration<double, std::milli>;
    const bool pausable = !connection_->in_memory();
    // Each step holds the write lock; between steps the lock is left free for about as long, so
    // writers waiting in the busy handler (which polls) get their turn instead of racing the next
    // step. While a recording saves its text, steps are shorter and the pauses long enough for
    // any waiting writer.
    int batch = 8;
    auto state = meetings_->index_rebuild_progress();
    while (!state.finished && !(stop && stop())) {
        // Asked anew before each step, so a recording that starts or ends during the rebuild
        // changes the pace from the next step on.
        const bool live = pausable && live_saving();
        const double target_ms = live ? 20.0 : 50.0;
        const auto start = Clock::now();
        state = meetings_->rebuild_index_step(batch);
        const double took_ms = Ms(Clock::now() - start).count();
        // Scales the next step to the target time: a batch of 8 that took 10 ms with a target of
        // 50 gives 40, and 40 in 50 ms with a target of 20 gives 16. Counting at least 1 ms avoids
        // a division by zero, and the minimum of 1 keeps the work moving.
        batch = std::clamp(static_cast<int>(batch * target_ms / std::max(took_ms, 1.0)), 1, 512);
        if (progress) progress(state);
        if (state.finished || !pausable) break;
        // SQLite's busy handler looks again at most every 100 ms: a pause longer than that lets
        // every waiting writer in, and a recording's final waits no longer than one short step.
        const auto resume = Clock::now() + std::chrono::milliseconds(static_cast<int>(
                                               live ? 110.0 : std::max(25.0, took_ms)));
        while (Clock::now() < resume && !(stop && stop())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (state.finished && pausable) {
        try {
            if (const auto freed = connection_->release_free_pages(); freed > 0) {
                KLOG_INFO("HistoryManager: {:.1f} MB of free pages given back to the file system.",
                          static_cast<double>(freed) / 1e6);
            }
        } catch (const std::exception& e) {
            // The index is done and in use; the space is given back after the next rebuild.
            KLOG_WARNING("HistoryManager: The free pages could not be given back: {}", e.what());
        }
    }
    return state;
}

void HistoryManager::start_index_rebuild(IndexRebuildCallback progress) {
    // Without the lock two callers could both pass the test below, and the second assignment would
    // stop and join the first one's worker.
    std::lock_guard lock(rebuild_mutex_);
    // joinable() stays true after the worker has ended, because nothing here joins it. So a
    // manager starts one worker in its life, and calling this again does not retry a failed
    // rebuild.
    if (rebuild_worker_.joinable() || meetings_->index_rebuild_progress().finished) return;
    KLOG_INFO("HistoryManager: Rebuilding the search index in the background.");
    rebuild_worker_ = std::jthread([this, progress = std::move(progress)](std::stop_token stop) {
        // An exception that left the thread's function would end the process through
        // std::terminate.
        try {
            const auto start = std::chrono::steady_clock::now();
            const auto state = rebuild_index(progress, [&stop] { return stop.stop_requested(); });
            if (state.finished) {
                KLOG_INFO("HistoryManager: Search index rebuilt ({} records) in {:.1f} s.", state.total,
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        } catch (const std::exception& e) {
            KLOG_ERROR("HistoryManager: Rebuilding the search index failed: {}", e.what());
            if (progress) {
                // The callback learns of the failure on the worker thread, from a state with the
                // error set and finished false.
                IndexRebuildProgress failed;
                failed.finished = false;
                failed.error = e.what();
                progress(failed);
            }
        }
    });
}

HistoryManager& history_mgr() {
    // Initialised once even when several threads arrive together. If the constructor throws, the
    // next call tries again. Its destruction at exit stops and joins a rebuild still running.
    static HistoryManager manager;
    return manager;
}

}  // namespace kesmira::store
