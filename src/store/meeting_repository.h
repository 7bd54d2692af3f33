#pragma once
// The tables `meetings`, `meetings_fts` (FTS5, trigram: substrings of three characters or more)
// and `meetings_bigram` (FTS5 over two-character tokens: the short words of Japanese, and the
// okurigana skeletons of kanji compounds). Both indexes hold the text folded for case and width
// (see search_text.h for the spelling variants). Every write is one transaction that changes the
// table and its indexes together; all values are bound parameters. Thread-safe (one connection per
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

// The terms a search text looks for: the words that carry its meaning (particles, question words
// and the like left out; see content_words), or its plain words when it holds nothing else;
// one-character words only when there is no longer one. Throws InvalidSearchQuery, saying what
// to type instead, when the text holds no word at all (e.g. "(" or "- -").
std::vector<std::string> search_terms(const std::string& search_query);

// Whether a word that widens a search (an analyser's keyword, a model's related word) would undo
// a phrase the searcher quoted among `terms`: the phrase itself or a part of it without its
// quotes, or another spelling of either. Such a word would find the variants the quotes keep out.
bool widens_quoted_phrase(const std::vector<std::string>& terms, const std::string& word);

// A search ranked by relevance: bm25 over both indexes, title and minutes weighing more than the
// transcript, the newest first among equals.
struct RankedSearch {
    std::vector<std::string> terms;          // the searcher's own words: full weight
    std::vector<std::string> related_terms;  // words related to them (e.g. by a model): less weight
    std::vector<std::string> projects;       // only these projects (empty names ignored; none: any)
    std::vector<std::string> categories;     // only these categories (likewise)
    std::vector<std::string> preferred_projects;    // ranked higher, not filtered
    std::vector<std::string> preferred_categories;  // likewise
    int limit = 50;
};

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

// How far the rebuild of a search index of an older layout has come.
struct IndexRebuildProgress {
    std::int64_t done = 0;   // records already in the new index
    std::int64_t total = 0;  // records in the store
    bool finished = true;    // the new index is the one searched (or no rebuild was needed)
    std::string error;       // why a background rebuild stopped (it goes on at the next start)
};

class MeetingRepository {
public:
    explicit MeetingRepository(DatabaseConnection& connection);

    void init_db();
    std::int64_t add(const NewMeeting& meeting);
    // Column names come from the program, never from user text; an unknown name throws
    // std::invalid_argument before anything is written.
    void update(std::int64_t meeting_id, const ColumnUpdates& values);
    // Adds one final (the segments of one utterance) of a running recording: only its own rows and
    // index entries are written, so a final costs the same however long the meeting has grown.
    // Until `update` writes the meeting's transcript (which replaces them), reads show the finals
    // at the end of its transcript (each final's text followed by one space) and segments, and
    // searches find the meeting by them. False when the meeting is gone.
    bool append_live(std::int64_t meeting_id, const std::vector<Segment>& segments);
    std::optional<MeetingRecord> get(std::int64_t meeting_id);
    void remove(std::int64_t meeting_id);  // ("delete" is a C++ keyword)
    std::vector<MeetingRecord> list_all();
    std::vector<MeetingRecord> search_filtered(const std::optional<std::vector<std::string>>& project_names,
                                               const std::optional<std::vector<std::string>>& categories,
                                               const std::optional<std::string>& search_query, int limit = 50);
    // Records holding any of the terms, most relevant first, with rank_score set (higher is more
    // relevant). Without terms: the newest records that pass the filters.
    std::vector<MeetingRecord> search_ranked(const RankedSearch& request);
    std::vector<std::string> get_distinct_projects();
    std::vector<std::string> get_distinct_categories();
    void reassign_project(const std::string& old_name, const std::string& new_name);
    RoiMetrics get_roi_metrics();
    std::int64_t count();
    // The number of records whose audio_path is exactly this path.
    std::int64_t count_with_audio(const std::string& audio_path);
    // id, file_path and file_mtime of every "document" record (a cheap listing for rescans).
    std::vector<DocumentIndexEntry> list_document_index();
    // Applies the writes and then the removals in one transaction: all of them or none.
    void write_documents(const std::vector<DocumentWrite>& writes, const std::vector<std::int64_t>& removals = {});

    // An index of the previous layout is searched as it is while its successor is built beside it,
    // a step at a time: each step indexes up to `max_records` more records and notes how far it
    // came in the same transaction, so a rebuild cut off at any moment goes on from its last
    // step. The step that finds no record left makes the new index the one searched.
    IndexRebuildProgress index_rebuild_progress();
    IndexRebuildProgress rebuild_index_step(int max_records);

private:
    DatabaseConnection& connection_;
};

std::string segments_to_json(const std::vector<Segment>& segments);
// Throws nlohmann::json::exception on invalid JSON or shape.
std::vector<Segment> segments_from_json(const std::string& text);

}  // namespace kesmira::store
