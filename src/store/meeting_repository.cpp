#include "store/meeting_repository.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <map>
#include <set>

#include "core/logging.h"
#include "core/search_text.h"
#include "core/text.h"

namespace kesmira::store {
namespace {

const std::vector<std::string>& meeting_columns() {
    static const std::vector<std::string> columns = {
        "id",       "timestamp",    "title",    "transcript",  "transcript_segments", "minutes",   "minutes_model",
        "audio_path", "model_info", "project_name", "category", "source_type", "file_path", "file_mtime",
        "speaker_names"};
    return columns;
}

// Columns older versions lacked, with the type each is added with.
const std::vector<std::pair<std::string, std::string>>& migrated_columns() {
    static const std::vector<std::pair<std::string, std::string>> columns = {
        {"project_name", "TEXT"},        {"category", "TEXT"},  {"minutes_model", "TEXT"},
        {"transcript_segments", "TEXT"}, {"source_type", "TEXT DEFAULT 'meeting'"},
        {"file_path", "TEXT"},           {"file_mtime", "REAL"},  {"speaker_names", "TEXT"}};
    return columns;
}

constexpr const char* CREATE_MEETINGS =
    "CREATE TABLE IF NOT EXISTS meetings ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "title TEXT, transcript TEXT, transcript_segments TEXT, minutes TEXT, minutes_model TEXT, "
    "audio_path TEXT, model_info TEXT, project_name TEXT, category TEXT, "
    "source_type TEXT DEFAULT 'meeting', file_path TEXT)";

constexpr const char* CREATE_FTS =
    "CREATE VIRTUAL TABLE meetings_fts USING fts5(title, transcript, minutes, project_name, category, "
    "minutes_model, source_type, tokenize='trigram')";

constexpr const char* FTS_COLUMNS = "title, transcript, minutes, project_name, category, minutes_model, source_type";

std::set<std::string> table_columns(SQLite::Database& db, const std::string& table) {
    std::set<std::string> names;
    SQLite::Statement query(db, "PRAGMA table_info(" + table + ")");  // fixed table names only
    while (query.executeStep()) names.insert(query.getColumn("name").getString());
    return names;
}

std::optional<std::string> text_or_null(const SQLite::Statement& row, const char* column) {
    const auto value = row.getColumn(column);
    if (value.isNull()) return std::nullopt;
    return value.getString();
}

MeetingRecord read_meeting(const SQLite::Statement& row) {
    MeetingRecord record;
    record.id = row.getColumn("id").getInt64();
    record.timestamp = row.getColumn("timestamp").getString();
    record.title = text_or_null(row, "title");
    record.transcript = text_or_null(row, "transcript");
    record.transcript_segments = text_or_null(row, "transcript_segments");
    record.minutes = text_or_null(row, "minutes");
    record.minutes_model = text_or_null(row, "minutes_model");
    record.audio_path = text_or_null(row, "audio_path");
    record.model_info = text_or_null(row, "model_info");
    record.project_name = text_or_null(row, "project_name");
    record.category = text_or_null(row, "category");
    record.source_type = text_or_null(row, "source_type");
    record.file_path = text_or_null(row, "file_path");
    const auto mtime = row.getColumn("file_mtime");
    if (!mtime.isNull()) record.file_mtime = mtime.getDouble();
    record.speaker_names = text_or_null(row, "speaker_names");
    return record;
}

std::vector<MeetingRecord> read_all(SQLite::Statement& query) {
    std::vector<MeetingRecord> records;
    while (query.executeStep()) records.push_back(read_meeting(query));
    return records;
}

void insert_fts_from_row(SQLite::Database& db, std::int64_t id) {
    SQLite::Statement remove(db, "DELETE FROM meetings_fts WHERE rowid = ?");
    remove.bind(1, static_cast<std::int64_t>(id));
    remove.exec();
    SQLite::Statement insert(db, std::string("INSERT INTO meetings_fts (rowid, ") + FTS_COLUMNS + ") SELECT id, " +
                                     FTS_COLUMNS + " FROM meetings WHERE id = ?");
    insert.bind(1, static_cast<std::int64_t>(id));
    insert.exec();
}

// The two-character index holds no copy of the text (it is contentless): a row is removed by
// handing it the tokens it was given, which are made again from the meeting's current values.
constexpr const char* CREATE_BIGRAM =
    "CREATE VIRTUAL TABLE meetings_bigram USING fts5(title, transcript, minutes, project_name, category, "
    "content='', tokenize='unicode61 remove_diacritics 0')";
// Ranking reads a match's date, project and category from this index instead of its long row.
constexpr const char* CREATE_RANK_INDEX =
    "CREATE INDEX IF NOT EXISTS meetings_rank_meta ON meetings(id, timestamp, project_name, category)";
// Newest first without sorting, with what the filters read: a walk over it stops at the limit.
constexpr const char* CREATE_RECENT_INDEX =
    "CREATE INDEX IF NOT EXISTS meetings_recent ON meetings(timestamp, id, project_name, category)";
// How many records, spread over the ids, judge whether a term is found in most of them.
constexpr std::int64_t COMMON_SAMPLE = 16;
constexpr const char* CREATE_META = "CREATE TABLE IF NOT EXISTS kesmira_meta (key TEXT PRIMARY KEY, value TEXT)";
constexpr const char* BIGRAM_VERSION_KEY = "bigram_index";

struct IndexedText {
    std::string title, transcript, minutes, project_name, category;
};

std::string column_text(const SQLite::Statement& row, int index) {
    const auto value = row.getColumn(index);
    return value.isNull() ? std::string() : value.getString();
}

std::optional<IndexedText> indexed_text(SQLite::Database& db, std::int64_t id) {
    SQLite::Statement query(db, "SELECT title, transcript, minutes, project_name, category FROM meetings WHERE id = ?");
    query.bind(1, static_cast<std::int64_t>(id));
    if (!query.executeStep()) return std::nullopt;
    return IndexedText{column_text(query, 0), column_text(query, 1), column_text(query, 2), column_text(query, 3),
                       column_text(query, 4)};
}

// `remove` hands the tokens back to the contentless index (its 'delete' command).
void bigram_write(SQLite::Database& db, std::int64_t id, const IndexedText& text, bool remove) {
    SQLite::Statement statement(db, remove ? "INSERT INTO meetings_bigram (meetings_bigram, rowid, title, transcript, "
                                             "minutes, project_name, category) VALUES ('delete', ?, ?, ?, ?, ?, ?)"
                                           : "INSERT INTO meetings_bigram (rowid, title, transcript, minutes, "
                                             "project_name, category) VALUES (?, ?, ?, ?, ?, ?)");
    statement.bind(1, static_cast<std::int64_t>(id));
    statement.bind(2, bigram_index_text(text.title));
    statement.bind(3, bigram_index_text(text.transcript));
    statement.bind(4, bigram_index_text(text.minutes));
    statement.bind(5, bigram_index_text(text.project_name));
    statement.bind(6, bigram_index_text(text.category));
    statement.exec();
}

void rebuild_bigram_index(SQLite::Database& db) {
    KLOG_INFO("MeetingRepository: Building the two-character search index.");
    db.exec("DROP TABLE IF EXISTS meetings_bigram");
    db.exec(CREATE_BIGRAM);
    SQLite::Statement rows(db, "SELECT id, title, transcript, minutes, project_name, category FROM meetings");
    while (rows.executeStep()) {
        bigram_write(db, rows.getColumn(0).getInt64(),
                     IndexedText{column_text(rows, 1), column_text(rows, 2), column_text(rows, 3), column_text(rows, 4),
                                 column_text(rows, 5)},
                     false);
    }
    SQLite::Statement stamp(db, "INSERT OR REPLACE INTO kesmira_meta (key, value) VALUES (?, ?)");
    stamp.bind(1, BIGRAM_VERSION_KEY);
    stamp.bind(2, bigram_index_version());
    stamp.exec();
}

std::string fts_phrase(const std::string& term) {
    std::string quoted = "\"";
    for (const char c : term) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// The index that finds a term, and the expression it is found with: kana/kanji terms and short
// words through the two-character index, longer Latin terms as trigram substrings.
enum class TermIndex { Trigram, Bigram };
std::vector<std::pair<TermIndex, std::string>> route_terms(const std::vector<std::string>& terms) {
    std::vector<std::pair<TermIndex, std::string>> routed;
    for (const auto& raw : terms) {
        // FTS5 reads an expression only up to a NUL ("unterminated string"); a term from a model
        // or a pasted text may hold one, or control characters and broken UTF-8.
        const std::string term(strip(without_control_chars(raw)));
        if (term.empty()) continue;
        if (!is_cjk_term(term) && utf8_length(term) >= 3) {
            routed.emplace_back(TermIndex::Trigram, fts_phrase(term));
            continue;
        }
        const std::string expression = bigram_match_expression(term);
        if (!expression.empty()) routed.emplace_back(TermIndex::Bigram, expression);
    }
    return routed;
}

const char* table_of(TermIndex index) { return index == TermIndex::Trigram ? "meetings_fts" : "meetings_bigram"; }
const char* bm25_of(TermIndex index) {
    return index == TermIndex::Trigram ? "bm25(meetings_fts, 5.0, 1.0, 3.0, 2.0, 2.0, 0.0, 0.0)"
                                       : "bm25(meetings_bigram, 5.0, 1.0, 3.0, 2.0, 2.0)";
}

}  // namespace

std::vector<std::string> search_terms(const std::string& search_query) {
    std::vector<std::string> words;
    for (auto& word : content_words(search_query)) {
        if (word.find_first_not_of('-') == std::string::npos || word == "OR") continue;
        words.push_back(std::move(word));
    }
    // A text of nothing but function words ("について") is looked for as it is.
    // "-" alone is no word; "OR" between words is the connective of an expanded query, and every
    // term is alternative anyway.
    if (words.empty()) {
        for (auto& word : split_words(search_query)) {
            if (word.find_first_not_of('-') == std::string::npos || word == "OR") continue;
            words.push_back(std::move(word));
        }
    }
    if (words.empty() && split_words(search_query) == std::vector<std::string>{"OR"}) words.push_back("OR");
    // One-character words are looked for only when there is nothing longer.
    const bool any_longer = std::any_of(words.begin(), words.end(), [](const auto& w) { return utf8_length(w) >= 2; });
    std::vector<std::string> terms;
    for (auto& word : words) {
        if (any_longer && utf8_length(word) < 2) continue;
        if (std::find(terms.begin(), terms.end(), word) == terms.end()) terms.push_back(std::move(word));
    }
    if (terms.empty()) {
        throw InvalidSearchQuery("the search text holds no word to look for (letters, digits, kana or kanji); type a "
                                 "word or a name instead, e.g. 予算 or budget");
    }
    return terms;
}

std::string segments_to_json(const std::vector<Segment>& segments) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& s : segments) {
        nlohmann::json item = {{"start", s.start}, {"end", s.end}, {"text", s.text}};
        if (s.speaker) item["speaker"] = *s.speaker;
        array.push_back(std::move(item));
    }
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<Segment> segments_from_json(const std::string& text) {
    const auto array = nlohmann::json::parse(text);
    std::vector<Segment> segments;
    if (array.is_null()) return segments;
    if (!array.is_array()) throw std::invalid_argument("transcript_segments is not a list");
    for (const auto& item : array) {
        Segment s;
        s.start = item.at("start").get<double>();
        s.end = item.at("end").get<double>();
        s.text = item.at("text").get<std::string>();
        if (item.contains("speaker") && !item["speaker"].is_null()) s.speaker = item["speaker"].get<int>();
        segments.push_back(std::move(s));
    }
    return segments;
}

MeetingRepository::MeetingRepository(DatabaseConnection& connection) : connection_(connection) {}

void MeetingRepository::init_db() {
    KLOG_INFO("MeetingRepository: Initializing database tables and migrations.");
    connection_.run([](SQLite::Database& db) {
        SQLite::Transaction transaction(db);
        db.exec(CREATE_MEETINGS);
        const auto present = table_columns(db, "meetings");
        bool migrated = false;
        for (const auto& [column, type] : migrated_columns()) {
            if (present.count(column) != 0) continue;
            KLOG_INFO("MeetingRepository: Adding missing column: {}", column);
            try {
                db.exec("ALTER TABLE meetings ADD COLUMN " + column + " " + type);
                // The index holds only some columns; a new column outside it needs no rebuild.
                if (column != "speaker_names") migrated = true;
                KLOG_INFO("MeetingRepository: Successfully added column: {}", column);
            } catch (const SQLite::Exception& e) {
                std::string message = e.what();
                std::transform(message.begin(), message.end(), message.begin(), ::tolower);
                if (message.find("duplicate column name") != std::string::npos) {
                    KLOG_DEBUG("MeetingRepository: Column {} already exists (likely already migrated).", column);
                    continue;
                }
                KLOG_ERROR("MeetingRepository: Failed to add column {}: {}", column, e.what());
                throw;
            }
        }
        const auto fts = table_columns(db, "meetings_fts");
        const bool rebuild = migrated || fts.empty() || fts.count("source_type") == 0;
        if (rebuild) {
            KLOG_INFO("MeetingRepository: Syncing FTS5 virtual table.");
            db.exec("DROP TABLE IF EXISTS meetings_fts");
            db.exec(CREATE_FTS);
            db.exec(std::string("INSERT INTO meetings_fts (rowid, ") + FTS_COLUMNS + ") SELECT id, " + FTS_COLUMNS +
                    " FROM meetings");
        }
        // The two-character index is made again when it is missing or was made by another
        // tokenisation (another ICU may fold differently, and its rows could not be removed).
        db.exec(CREATE_META);
        db.exec(CREATE_RANK_INDEX);
        db.exec(CREATE_RECENT_INDEX);
        SQLite::Statement version(db, "SELECT value FROM kesmira_meta WHERE key = ?");
        version.bind(1, BIGRAM_VERSION_KEY);
        const bool current = version.executeStep() && version.getColumn(0).getString() == bigram_index_version();
        version.reset();
        // A row written by a version without this index (a downgrade and back) leaves it behind.
        const bool in_step = current && !table_columns(db, "meetings_bigram").empty() &&
                             db.execAndGet("SELECT (SELECT COUNT(*) FROM meetings) = (SELECT COUNT(*) FROM "
                                           "meetings_bigram_docsize) AND (SELECT COALESCE(MAX(id), 0) FROM meetings) = "
                                           "(SELECT COALESCE(MAX(id), 0) FROM meetings_bigram_docsize)")
                                     .getInt() == 1;
        if (rebuild || !in_step) rebuild_bigram_index(db);
        transaction.commit();
    });
}

namespace {

std::int64_t insert_meeting(SQLite::Database& db, const NewMeeting& m) {
    SQLite::Statement insert(db,
                             "INSERT INTO meetings (title, transcript, transcript_segments, audio_path, model_info, "
                             "project_name, category, minutes_model, source_type, file_path, file_mtime) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?, '', ?, ?, ?)");
    insert.bind(1, m.title);
    insert.bind(2, m.transcript);
    if (m.transcript_segments && !m.transcript_segments->empty()) {
        insert.bind(3, segments_to_json(*m.transcript_segments));
    } else {
        insert.bind(3);
    }
    insert.bind(4, m.audio_path);
    insert.bind(5, m.model_info);
    insert.bind(6, m.project_name);
    insert.bind(7, m.category);
    insert.bind(8, m.source_type);
    insert.bind(9, m.file_path.value_or(""));
    if (m.file_mtime) {
        insert.bind(10, *m.file_mtime);
    } else {
        insert.bind(10);
    }
    insert.exec();
    const std::int64_t id = db.getLastInsertRowid();
    SQLite::Statement fts(db, std::string("INSERT INTO meetings_fts (rowid, ") + FTS_COLUMNS +
                                  ") VALUES (?, ?, ?, '', ?, ?, '', ?)");
    fts.bind(1, static_cast<std::int64_t>(id));
    fts.bind(2, m.title);
    fts.bind(3, m.transcript);
    fts.bind(4, m.project_name);
    fts.bind(5, m.category);
    fts.bind(6, m.source_type);
    fts.exec();
    bigram_write(db, id, IndexedText{m.title, m.transcript, "", m.project_name, m.category}, false);
    return id;
}

// A re-read document keeps its id; its time stamp says when it was read.
void replace_document(SQLite::Database& db, std::int64_t id, const NewMeeting& m) {
    const auto before = indexed_text(db, id);
    SQLite::Statement update(db,
                             "UPDATE meetings SET timestamp = CURRENT_TIMESTAMP, title = ?, transcript = ?, "
                             "project_name = ?, category = ?, file_path = ?, file_mtime = ? WHERE id = ?");
    update.bind(1, m.title);
    update.bind(2, m.transcript);
    update.bind(3, m.project_name);
    update.bind(4, m.category);
    update.bind(5, m.file_path.value_or(""));
    if (m.file_mtime) {
        update.bind(6, *m.file_mtime);
    } else {
        update.bind(6);
    }
    update.bind(7, static_cast<std::int64_t>(id));
    update.exec();
    if (db.getChanges() == 0 || !before) throw std::runtime_error("the record " + std::to_string(id) + " is gone");
    insert_fts_from_row(db, id);
    bigram_write(db, id, *before, true);
    bigram_write(db, id, *indexed_text(db, id), false);
}

void remove_meeting(SQLite::Database& db, std::int64_t id) {
    if (const auto before = indexed_text(db, id)) bigram_write(db, id, *before, true);
    SQLite::Statement fts(db, "DELETE FROM meetings_fts WHERE rowid = ?");
    fts.bind(1, static_cast<std::int64_t>(id));
    fts.exec();
    SQLite::Statement row(db, "DELETE FROM meetings WHERE id = ?");
    row.bind(1, static_cast<std::int64_t>(id));
    row.exec();
}

}  // namespace

std::int64_t MeetingRepository::add(const NewMeeting& m) {
    KLOG_INFO("MeetingRepository: Adding new {}: {} (Project: {})", m.source_type, m.title, m.project_name);
    return connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db);
        const std::int64_t id = insert_meeting(db, m);
        transaction.commit();
        return id;
    });
}

void MeetingRepository::write_documents(const std::vector<DocumentWrite>& writes,
                                        const std::vector<std::int64_t>& removals) {
    if (writes.empty() && removals.empty()) return;
    connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db);
        for (const auto& write : writes) {
            if (write.replace_id) {
                replace_document(db, *write.replace_id, write.document);
            } else {
                insert_meeting(db, write.document);
            }
        }
        for (const auto id : removals) remove_meeting(db, id);
        transaction.commit();
    });
}

void MeetingRepository::update(std::int64_t meeting_id, const ColumnUpdates& values) {
    if (values.empty()) return;
    std::string sql = "UPDATE meetings SET ";
    for (size_t i = 0; i < values.size(); ++i) {
        const auto& name = values[i].first;
        const auto& columns = meeting_columns();
        if (name == "id" || std::find(columns.begin(), columns.end(), name) == columns.end()) {
            throw std::invalid_argument("no such column: " + name);
        }
        sql += (i == 0 ? "" : ", ") + name + " = ?";
    }
    sql += " WHERE id = ?";
    connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db);
        const auto before = indexed_text(db, meeting_id);
        SQLite::Statement statement(db, sql);
        int index = 1;
        for (const auto& [name, value] : values) {
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, std::nullptr_t>) {
                        statement.bind(index);
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        statement.bind(index, static_cast<std::int64_t>(v));
                    } else if constexpr (std::is_same_v<T, double>) {
                        statement.bind(index, v);
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        statement.bind(index, v);
                    } else {
                        statement.bind(index, v ? segments_to_json(*v) : std::string("null"));
                    }
                },
                value);
            ++index;
        }
        statement.bind(index, static_cast<std::int64_t>(meeting_id));
        statement.exec();
        insert_fts_from_row(db, meeting_id);  // no-op when the row does not exist
        if (before) {
            bigram_write(db, meeting_id, *before, true);
            bigram_write(db, meeting_id, *indexed_text(db, meeting_id), false);
        }
        transaction.commit();
    });
}

std::optional<MeetingRecord> MeetingRepository::get(std::int64_t meeting_id) {
    auto record = connection_.run([&](SQLite::Database& db) -> std::optional<MeetingRecord> {
        SQLite::Statement query(db, "SELECT * FROM meetings WHERE id = ?");
        query.bind(1, static_cast<std::int64_t>(meeting_id));
        if (!query.executeStep()) return std::nullopt;
        return read_meeting(query);
    });
    if (record && record->transcript_segments && !record->transcript_segments->empty()) {
        try {
            auto decoded = segments_from_json(*record->transcript_segments);
            if (*record->transcript_segments != "null") record->segments = std::move(decoded);
        } catch (const std::exception& e) {
            KLOG_ERROR("MeetingRepository: Failed to parse transcript_segments for ID {}: {}", meeting_id, e.what());
        }
    }
    return record;
}

void MeetingRepository::remove(std::int64_t meeting_id) {
    connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db);
        remove_meeting(db, meeting_id);
        transaction.commit();
    });
}

std::vector<MeetingRecord> MeetingRepository::list_all() {
    KLOG_DEBUG("MeetingRepository: Listing all meetings.");
    return connection_.run([](SQLite::Database& db) {
        SQLite::Statement query(db, "SELECT * FROM meetings ORDER BY timestamp DESC, id DESC");
        return read_all(query);
    });
}

std::vector<MeetingRecord> MeetingRepository::search_filtered(const std::optional<std::vector<std::string>>& project_names,
                                                              const std::optional<std::vector<std::string>>& categories,
                                                              const std::optional<std::string>& search_query, int limit) {
    RankedSearch request;
    if (project_names) request.projects = *project_names;
    if (categories) request.categories = *categories;
    if (search_query && !strip(*search_query).empty()) request.terms = search_terms(*search_query);
    request.limit = limit;
    return search_ranked(request);
}

std::vector<MeetingRecord> MeetingRepository::search_ranked(const RankedSearch& request) {
    std::vector<std::string> conditions;
    std::vector<std::string> parameters;
    auto add_in = [&](const std::string& column, const std::vector<std::string>& names, std::vector<std::string>& out,
                      std::vector<std::string>& out_parameters) {
        std::vector<std::string> kept;
        for (const auto& name : names)
            if (!name.empty()) kept.push_back(name);
        if (kept.empty()) return;
        std::string placeholders;
        for (size_t i = 0; i < kept.size(); ++i) placeholders += i == 0 ? "?" : ", ?";
        out.push_back(column + " IN (" + placeholders + ")");
        out_parameters.insert(out_parameters.end(), kept.begin(), kept.end());
    };
    add_in("m.project_name", request.projects, conditions, parameters);
    add_in("m.category", request.categories, conditions, parameters);

    std::vector<std::string> boosts, boost_parameters;
    add_in("m.project_name", request.preferred_projects, boosts, boost_parameters);
    add_in("m.category", request.preferred_categories, boosts, boost_parameters);
    const auto own = route_terms(request.terms);
    const auto related = route_terms(request.related_terms);
    if (own.empty() && related.empty() && !request.terms.empty()) return {};  // nothing to look for

    try {
        return connection_.run([&](SQLite::Database& db) {
            auto bind_all = [](SQLite::Statement& query, const std::vector<std::string>& values, int limit) {
                int index = 1;
                for (const auto& value : values) query.bind(index++, value);
                query.bind(index, limit);
            };
            std::string where;
            for (size_t i = 0; i < conditions.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + conditions[i];
            // The best ids are chosen first and only their rows read whole: sorting whole rows would
            // read every matching transcript.
            std::vector<std::pair<std::int64_t, double>> chosen;
            const bool ranked = !own.empty() || !related.empty();
            if (!ranked) {
                SQLite::Statement query(db, "SELECT m.id FROM meetings AS m" + where +
                                                " ORDER BY m.timestamp DESC, m.id DESC LIMIT ?");
                bind_all(query, parameters, request.limit);
                while (query.executeStep()) chosen.emplace_back(query.getColumn(0).getInt64(), 0.0);
            } else {
                // bm25 weighs a term by its rarity and gives a term found in more than half of the
                // records no weight at all; scoring such a term would read every one of its
                // positions for nothing. Those terms only find records, after the scored ones,
                // preferred projects and categories first, then newest first.
                // Whether a term is that common is judged on records spread evenly over the ids: asking
                // the index how many records hold it would read them all.
                std::vector<std::int64_t> sample;
                // Under 64 records every term is scored: the walk would gain nothing.
                if (db.execAndGet("SELECT COUNT(*) >= 64 FROM (SELECT 1 FROM meetings LIMIT 64)").getInt() != 0) {
                    SQLite::Statement bounds(db, "SELECT MIN(id), MAX(id) FROM meetings");
                    bounds.executeStep();
                    const std::int64_t low = bounds.getColumn(0).getInt64(), high = bounds.getColumn(1).getInt64();
                    SQLite::Statement at(db, "SELECT id FROM meetings WHERE id >= ? ORDER BY id LIMIT 1");
                    for (std::int64_t i = 0; i < COMMON_SAMPLE; ++i) {
                        at.reset();
                        at.bind(1, low + (high - low) * i / COMMON_SAMPLE);
                        if (at.executeStep() && (sample.empty() || sample.back() != at.getColumn(0).getInt64())) {
                            sample.push_back(at.getColumn(0).getInt64());
                        }
                    }
                }
                auto is_common = [&](TermIndex index, const std::string& expression) {
                    if (sample.size() < COMMON_SAMPLE / 2) return false;
                    SQLite::Statement probe(db, std::string("SELECT 1 FROM ") + table_of(index) + " WHERE " + table_of(index) +
                                                    " MATCH ? AND rowid = ?");
                    size_t found = 0;
                    for (size_t i = 0; i < sample.size(); ++i) {
                        probe.reset();
                        probe.bind(1, expression);
                        probe.bind(2, sample[i]);
                        if (probe.executeStep()) ++found;
                        if (found * 2 > sample.size()) return true;
                        if ((found + sample.size() - i - 1) * 2 <= sample.size()) return false;
                    }
                    return false;
                };
                std::string hits, common_hits;
                std::vector<std::string> hit_parameters, common_parameters;
                std::map<TermIndex, std::string> common;
                auto add_group = [&](const std::vector<std::pair<TermIndex, std::string>>& terms, const char* weight) {
                    std::map<TermIndex, std::string> scored;
                    for (const auto& [index, expression] : terms) {
                        auto& target = is_common(index, expression) ? common[index] : scored[index];
                        target += (target.empty() ? "" : " OR ") + expression;
                    }
                    // bm25 is negative, lower is better; title and minutes weigh more than the transcript.
                    for (const auto& [index, expression] : scored) {
                        hits += std::string(hits.empty() ? "" : " UNION ALL ") + "SELECT rowid AS id, " + weight + " * " +
                                bm25_of(index) + " AS score FROM " + table_of(index) + " WHERE " + table_of(index) +
                                " MATCH ?";
                        hit_parameters.push_back(expression);
                    }
                };
                add_group(own, "1.0");
                add_group(related, "0.3");
                // A record holds a common term if its index finds the term at that record's row.
                for (const auto& [index, expression] : common) {
                    common_hits += std::string(common_hits.empty() ? "" : " OR ") + "EXISTS (SELECT 1 FROM " +
                                   table_of(index) + " WHERE " + table_of(index) + " MATCH ? AND rowid = m.id)";
                    common_parameters.push_back(expression);
                }
                if (!hits.empty()) {
                    std::string factor;
                    for (const auto& boost : boosts) factor += " * (CASE WHEN " + boost + " THEN 1.5 ELSE 1.0 END)";
                    // bm25 must run inside its own scan, so the hits are materialised before they are summed.
                    SQLite::Statement query(db, "WITH hits(id, score) AS MATERIALIZED (" + hits +
                                                    "), scored AS (SELECT id, SUM(score) AS score FROM hits GROUP BY id) "
                                                    "SELECT m.id, s.score" + factor + " AS rank_value FROM scored AS s "
                                                    "JOIN meetings AS m INDEXED BY meetings_rank_meta ON m.id = s.id" +
                                                    where + " ORDER BY rank_value ASC, m.timestamp DESC, m.id DESC LIMIT ?");
                    std::vector<std::string> values = hit_parameters;
                    values.insert(values.end(), boost_parameters.begin(), boost_parameters.end());
                    values.insert(values.end(), parameters.begin(), parameters.end());
                    bind_all(query, values, request.limit);
                    while (query.executeStep()) chosen.emplace_back(query.getColumn(0).getInt64(), query.getColumn(1).getDouble());
                }
                if (!common_hits.empty() && chosen.size() < static_cast<size_t>(std::max(0, request.limit))) {
                    // Newest first over the index, each record probed until enough are found; the records
                    // of preferred projects and categories first, in turns (most preferences met first).
                    std::string preference;
                    for (const auto& boost : boosts) preference += "(CASE WHEN " + boost + " THEN 1 ELSE 0 END) + ";
                    std::set<std::int64_t> seen;
                    for (const auto& [id, score] : chosen) seen.insert(id);
                    for (int met = static_cast<int>(boosts.size()); met >= 0; --met) {
                        if (chosen.size() >= static_cast<size_t>(request.limit)) break;
                        std::string filter = boosts.empty() ? std::string() : "(" + preference + "0) = " + std::to_string(met);
                        for (const auto& condition : conditions) filter += (filter.empty() ? "" : " AND ") + condition;
                        SQLite::Statement query(db, "SELECT m.id FROM meetings AS m INDEXED BY meetings_recent WHERE " +
                                                        (filter.empty() ? std::string() : filter + " AND ") + "(" +
                                                        common_hits + ") ORDER BY m.timestamp DESC, m.id DESC LIMIT ?");
                        std::vector<std::string> values = boosts.empty() ? std::vector<std::string>() : boost_parameters;
                        values.insert(values.end(), parameters.begin(), parameters.end());
                        values.insert(values.end(), common_parameters.begin(), common_parameters.end());
                        bind_all(query, values, request.limit - static_cast<int>(chosen.size()) + static_cast<int>(seen.size()));
                        while (query.executeStep() && chosen.size() < static_cast<size_t>(request.limit)) {
                            const auto id = query.getColumn(0).getInt64();
                            if (seen.insert(id).second) chosen.emplace_back(id, 0.0);
                        }
                    }
                }
            }
            std::vector<MeetingRecord> records;
            SQLite::Statement row(db, "SELECT * FROM meetings WHERE id = ?");
            for (const auto& [id, score] : chosen) {
                row.reset();
                row.bind(1, static_cast<std::int64_t>(id));
                if (!row.executeStep()) continue;
                records.push_back(read_meeting(row));
                if (ranked) records.back().rank_score = -score;
            }
            return records;
        });
    } catch (const SQLite::Exception& e) {
        const std::string message = e.what();
        if (message.find("fts5") != std::string::npos || message.find("syntax error") != std::string::npos) {
            throw InvalidSearchQuery(message);
        }
        throw;
    }
}

static std::vector<std::string> distinct_values(DatabaseConnection& connection, const char* column) {
    return connection.run([&](SQLite::Database& db) {
        std::vector<std::string> values;
        SQLite::Statement query(db, std::string("SELECT DISTINCT ") + column + " FROM meetings WHERE " + column +
                                        " IS NOT NULL AND " + column + " != ''");
        while (query.executeStep()) values.push_back(query.getColumn(0).getString());
        return values;
    });
}

std::vector<std::string> MeetingRepository::get_distinct_projects() { return distinct_values(connection_, "project_name"); }

std::vector<std::string> MeetingRepository::get_distinct_categories() { return distinct_values(connection_, "category"); }

void MeetingRepository::reassign_project(const std::string& old_name, const std::string& new_name) {
    connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db);
        std::vector<std::int64_t> moved;
        {
            SQLite::Statement ids(db, "SELECT id FROM meetings WHERE project_name = ?");
            ids.bind(1, old_name);
            while (ids.executeStep()) moved.push_back(ids.getColumn(0).getInt64());
        }
        for (const auto id : moved) {
            auto text = *indexed_text(db, id);
            bigram_write(db, id, text, true);
            text.project_name = new_name;
            bigram_write(db, id, text, false);
        }
        for (const char* table : {"meetings", "meetings_fts"}) {
            SQLite::Statement update(db, std::string("UPDATE ") + table + " SET project_name = ? WHERE project_name = ?");
            update.bind(1, new_name);
            update.bind(2, old_name);
            update.exec();
        }
        transaction.commit();
    });
}

RoiMetrics MeetingRepository::get_roi_metrics() {
    const std::int64_t total = connection_.run([](SQLite::Database& db) {
        SQLite::Statement query(db, "SELECT COALESCE(SUM(LENGTH(transcript)), 0) FROM meetings WHERE transcript IS NOT NULL");
        query.executeStep();
        return static_cast<std::int64_t>(query.getColumn(0).getInt64());
    });
    RoiMetrics metrics;
    metrics.total_chars = total;
    const double minutes = static_cast<double>(total) / 300.0;
    metrics.estimated_minutes = static_cast<std::int64_t>(minutes);
    metrics.cost_avoided_jpy = static_cast<std::int64_t>(minutes * 100.0);
    // printf rounds the exact binary value, ties to even: the same as rounding to one decimal place.
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", minutes * 2.0 / 60.0);
    metrics.time_saved_hours = std::strtod(text, nullptr);
    return metrics;
}

std::int64_t MeetingRepository::count() {
    return connection_.run([](SQLite::Database& db) {
        return static_cast<std::int64_t>(db.execAndGet("SELECT COUNT(*) FROM meetings").getInt64());
    });
}

std::int64_t MeetingRepository::count_with_audio(const std::string& audio_path) {
    return connection_.run([&audio_path](SQLite::Database& db) {
        SQLite::Statement query(db, "SELECT COUNT(*) FROM meetings WHERE audio_path = ?");
        query.bind(1, audio_path);
        query.executeStep();
        return static_cast<std::int64_t>(query.getColumn(0).getInt64());
    });
}

std::vector<DocumentIndexEntry> MeetingRepository::list_document_index() {
    return connection_.run([](SQLite::Database& db) {
        SQLite::Statement query(db, "SELECT id, file_path, file_mtime FROM meetings WHERE source_type = 'document'");
        std::vector<DocumentIndexEntry> entries;
        while (query.executeStep()) {
            DocumentIndexEntry entry;
            entry.id = query.getColumn(0).getInt64();
            entry.file_path = query.getColumn(1).isNull() ? "" : query.getColumn(1).getString();
            if (!query.getColumn(2).isNull()) entry.file_mtime = query.getColumn(2).getDouble();
            entries.push_back(std::move(entry));
        }
        return entries;
    });
}

}  // namespace kesmira::store
