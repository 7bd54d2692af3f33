#pragma once
// The one facade through which the program stores and finds meetings, knowledge documents and
// screen-capture records. Thread-safe (holds no lock; every operation uses its own connection).
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "store/database_connection.h"
#include "store/knowledge_scanner.h"
#include "store/meeting_repository.h"
#include "store/visual_context_repository.h"

namespace kesmira::store {

// A failed write of the history store; the message says what failed and why.
class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the query analysis found in a search text. `keywords` begins with the text's own words;
// when `own_keywords` is given, only that many are, and the rest are related words.
struct QueryAnalysis {
    std::vector<std::string> projects;
    std::vector<std::string> categories;
    std::vector<std::string> keywords;
    std::optional<size_t> own_keywords;
};

// Analyses a search text given the known projects and categories. May throw; the manager then
// searches with the plain text.
using QueryAnalyzerFn = std::function<QueryAnalysis(const std::string& query, const std::vector<std::string>& projects,
                                                    const std::vector<std::string>& categories)>;

// Without a language model: no projects, no categories, the query as the only keyword.
QueryAnalysis keyword_only_analysis(const std::string& query);

class HistoryManager {
public:
    // db_path: default DEFAULT_DB_PATH; ":memory:" for a private in-memory store.
    // analyzer: default keyword_only_analysis (the language-model layer plugs in the real one).
    // Throws HistoryError "Database initialization failed: …".
    explicit HistoryManager(const std::optional<std::string>& db_path = std::nullopt, QueryAnalyzerFn analyzer = {});

    std::string db_path() const { return connection_->db_path(); }
    void set_query_analyzer(QueryAnalyzerFn analyzer);

    std::int64_t add_meeting(const NewMeeting& meeting);
    // Never throws: a lost frame record must not stop a recording.
    void add_visual_context(std::int64_t meeting_id, double timestamp_sec, const std::string& image_path,
                            const std::string& description = "", const std::string& ocr_text = "");
    void update_meeting(std::int64_t meeting_id, const ColumnUpdates& values);
    // Adds one final of a running recording to its meeting at a cost that does not grow with the
    // meeting (see MeetingRepository::append_live); writing the meeting's transcript replaces them.
    // False when the meeting is gone. Throws HistoryError "Live save failed: …".
    bool append_live_segments(std::int64_t meeting_id, const std::vector<Segment>& segments);
    void update_minutes(std::int64_t meeting_id, const std::string& minutes, const std::string& model_name = "");
    void delete_meeting(std::int64_t meeting_id);
    std::optional<MeetingRecord> get_meeting(std::int64_t meeting_id);
    std::vector<VisualContextRecord> get_visual_context(std::int64_t meeting_id);
    std::vector<MeetingRecord> get_all_meetings();
    // Records for a search text, most relevant first. The given projects and categories filter
    // (the user chose them); those the analysis finds in the text rank their records higher. The
    // text's own words are always searched for, whatever the analysis gives.
    // Throws InvalidSearchQuery when the text holds no word to look for.
    std::vector<MeetingRecord> get_meetings_filtered(const std::optional<std::vector<std::string>>& project_names = {},
                                                     const std::optional<std::vector<std::string>>& categories = {},
                                                     const std::optional<std::string>& search_query = {}, int limit = 50);
    bool reassign_project(const std::string& old_name, const std::string& new_name = "その他");
    bool delete_project(const std::string& project_name);
    std::vector<std::string> get_projects();
    std::vector<std::string> get_categories();
    std::vector<MeetingRecord> search_meetings(const std::string& query, int limit = 50);
    // A search already analysed by the caller (no analysis here).
    std::vector<MeetingRecord> search_ranked(const RankedSearch& request);
    std::vector<MeetingRecord> search_hybrid(const std::string& query, int limit = 5);
    RoiMetrics get_roi_metrics();
    std::int64_t count_meetings();
    // How many records (meetings of any kind) play this recording file.
    std::int64_t count_meetings_with_audio(const std::string& audio_path);
    std::vector<DocumentIndexEntry> get_document_index();
    // Scans the folder and returns the change in the number of records.
    std::int64_t sync_knowledge(const std::string& knowledge_dir);
    struct KnowledgeSyncReport {
        int processed = 0;        // files added or re-read
        std::int64_t change = 0;  // records after minus records before
        std::vector<std::string> truncated;  // files indexed only in part (too large)
        std::vector<KnowledgeFailure> failed;  // files left as they were, and why
    };
    KnowledgeSyncReport sync_knowledge_report(const std::string& knowledge_dir,
                                              const KnowledgeScanProgress& progress = {});

    KnowledgeScanner& scanner() { return *scanner_; }

    // A search index of an older layout is rebuilt while search goes on over it (see
    // MeetingRepository). `index_rebuild_progress` reads the database (another process may be the
    // one rebuilding); `rebuild_index` runs the rebuild on the caller's thread until it is done or
    // `stop` answers true, calling `progress` after every step, and throws what the store throws.
    using IndexRebuildCallback = std::function<void(const IndexRebuildProgress&)>;
    IndexRebuildProgress index_rebuild_progress();
    IndexRebuildProgress rebuild_index(const IndexRebuildCallback& progress = {},
                                       const std::function<bool()>& stop = {});
    // The same on a worker thread, when a rebuild is needed and none runs yet; a failure is logged
    // and the rebuild is taken up again at the next start. The manager's destruction stops the
    // worker between two steps.
    void start_index_rebuild(IndexRebuildCallback progress = {});

    // Held by a live recording for as long as it saves into this store; a rebuild in any process
    // then makes its steps shorter and its pauses longer. Nothing for an in-memory store, or when
    // the mark cannot be made (saving works all the same).
    std::optional<platform::FileInUseMark> mark_live_saving();
    // Whether some process holds that mark now.
    bool live_saving() const;

private:
    std::filesystem::path live_saving_mark_path() const;

    std::unique_ptr<DatabaseConnection> connection_;
    std::unique_ptr<MeetingRepository> meetings_;
    std::unique_ptr<VisualContextRepository> visuals_;
    std::unique_ptr<KnowledgeScanner> scanner_;
    std::mutex analyzer_mutex_;
    QueryAnalyzerFn analyzer_;
    std::mutex rebuild_mutex_;
    std::jthread rebuild_worker_;  // last: stopped and joined before the parts it uses go
};

// The process's manager on DEFAULT_DB_PATH, created on first use (throws HistoryError then).
HistoryManager& history_mgr();

}  // namespace kesmira::store
