#pragma once
// The tables `meetings` and `meetings_fts` (FTS5, trigram). Every write is one transaction that
// changes both tables together; all values are bound parameters. Thread-safe (one connection per
// operation).
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/database_connection.h"
#include "store/records.h"

namespace kesmira::store {

// A search text that holds nothing to look for (e.g. a lone "!"); what() says what to type instead.
class InvalidSearchQuery : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The trigram index finds terms of this many characters or more.
inline constexpr size_t MIN_INDEXED_TERM_LENGTH = 3;

// The terms a search text looks for: its words (one-character words only when there is no
// longer one), split by whether the index can find them. Throws InvalidSearchQuery, saying what
// to type instead, when the text holds no word at all (e.g. "(" or "- -").
struct SearchTerms {
    std::vector<std::string> indexed;      // three or more characters
    std::vector<std::string> short_terms;  // one or two characters: matched as substrings
};
SearchTerms search_terms(const std::string& search_query);

// A meeting or document to store. An absent file path is stored as empty text.
struct NewMeeting {
    std::string title;
    std::string transcript;
    std::string audio_path;
    std::string model_info;
    std::string project_name;
    std::string category;
    std::optional<std::vector<Segment>> transcript_segments;
    std::string source_type = "meeting";
    std::optional<std::string> file_path;
    std::optional<double> file_mtime;
};

// One document write of a knowledge scan: a new record, or the record `replace_id` re-read in
// place (it keeps its id, so links to it survive a change of the file).
struct DocumentWrite {
    std::optional<std::int64_t> replace_id;
    NewMeeting document;
};

class MeetingRepository {
public:
    explicit MeetingRepository(DatabaseConnection& connection);

    void init_db();
    std::int64_t add(const NewMeeting& meeting);
    // Column names come from the program, never from user text; an unknown name throws
    // std::invalid_argument before anything is written.
    void update(std::int64_t meeting_id, const ColumnUpdates& values);
    std::optional<MeetingRecord> get(std::int64_t meeting_id);
    void remove(std::int64_t meeting_id);  // ("delete" is a C++ keyword)
    std::vector<MeetingRecord> list_all();
    std::vector<MeetingRecord> search_filtered(const std::optional<std::vector<std::string>>& project_names,
                                               const std::optional<std::vector<std::string>>& categories,
                                               const std::optional<std::string>& search_query, int limit = 50);
    std::vector<std::string> get_distinct_projects();
    std::vector<std::string> get_distinct_categories();
    void reassign_project(const std::string& old_name, const std::string& new_name);
    RoiMetrics get_roi_metrics();
    std::int64_t count();
    // id, file_path and file_mtime of every "document" record (a cheap listing for rescans).
    std::vector<DocumentIndexEntry> list_document_index();
    // Applies the writes and then the removals in one transaction: all of them or none.
    void write_documents(const std::vector<DocumentWrite>& writes, const std::vector<std::int64_t>& removals = {});

private:
    DatabaseConnection& connection_;
};

std::string segments_to_json(const std::vector<Segment>& segments);
// Throws nlohmann::json::exception on invalid JSON or shape.
std::vector<Segment> segments_from_json(const std::string& text);

}  // namespace kesmira::store
