#include "store/meeting_repository.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "core/logging.h"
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

// LIKE's wildcards in a term stand for themselves.
std::string escape_like(const std::string& term) {
    std::string out;
    for (const char c : term) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

SearchTerms search_terms(const std::string& search_query) {
    std::vector<std::string> words;
    for (auto& word : split_words(search_query)) {
        // "-" alone is no word; "OR" between words is the connective of an expanded query, and
        // every term is alternative anyway.
        if (word.find_first_not_of('-') == std::string::npos || word == "OR") continue;
        words.push_back(std::move(word));
    }
    if (words.empty() && split_words(search_query) == std::vector<std::string>{"OR"}) words.push_back("OR");
    // One-character words are looked for only when there is nothing longer.
    const bool any_longer = std::any_of(words.begin(), words.end(), [](const auto& w) { return utf8_length(w) >= 2; });
    SearchTerms terms;
    for (auto& word : words) {
        const size_t length = utf8_length(word);
        if (any_longer && length < 2) continue;
        auto& list = length >= MIN_INDEXED_TERM_LENGTH ? terms.indexed : terms.short_terms;
        if (std::find(list.begin(), list.end(), word) == list.end()) list.push_back(std::move(word));
    }
    if (terms.indexed.empty() && terms.short_terms.empty()) {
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
        if (migrated || fts.empty() || fts.count("source_type") == 0) {
            KLOG_INFO("MeetingRepository: Syncing FTS5 virtual table.");
            db.exec("DROP TABLE IF EXISTS meetings_fts");
            db.exec(CREATE_FTS);
            db.exec(std::string("INSERT INTO meetings_fts (rowid, ") + FTS_COLUMNS + ") SELECT id, " + FTS_COLUMNS +
                    " FROM meetings");
        }
        transaction.commit();
    });
}

std::int64_t MeetingRepository::add(const NewMeeting& m) {
    KLOG_INFO("MeetingRepository: Adding new {}: {} (Project: {})", m.source_type, m.title, m.project_name);
    return connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db);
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
        transaction.commit();
        return id;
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
        SQLite::Statement fts(db, "DELETE FROM meetings_fts WHERE rowid = ?");
        fts.bind(1, static_cast<std::int64_t>(meeting_id));
        fts.exec();
        SQLite::Statement row(db, "DELETE FROM meetings WHERE id = ?");
        row.bind(1, static_cast<std::int64_t>(meeting_id));
        row.exec();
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
    std::vector<std::string> conditions;
    std::vector<std::string> parameters;
    auto add_in = [&](const char* column, const std::optional<std::vector<std::string>>& names) {
        if (!names) return;
        std::vector<std::string> kept;
        for (const auto& name : *names)
            if (!name.empty()) kept.push_back(name);
        if (kept.empty()) return;
        std::string placeholders;
        for (size_t i = 0; i < kept.size(); ++i) placeholders += i == 0 ? "?" : ", ?";
        conditions.push_back(std::string(column) + " IN (" + placeholders + ")");
        parameters.insert(parameters.end(), kept.begin(), kept.end());
    };
    add_in("project_name", project_names);
    add_in("category", categories);
    if (search_query && !strip(*search_query).empty()) {
        // Terms of three or more characters go through the trigram index; shorter ones (most
        // Japanese words have two characters) cannot, and are matched as substrings of the same
        // columns. Any term may match.
        const auto terms = search_terms(*search_query);
        std::vector<std::string> alternatives;
        if (!terms.indexed.empty()) {
            std::string match;
            for (const auto& term : terms.indexed) match += (match.empty() ? "\"" : " OR \"") + term + "\"*";
            alternatives.push_back("id IN (SELECT rowid FROM meetings_fts WHERE meetings_fts MATCH ?)");
            parameters.push_back(match);
        }
        if (!terms.short_terms.empty()) {
            std::string likes;
            for (const auto& term : terms.short_terms) {
                // Without letters that have case, a plain byte search (instr) finds the same rows as
                // LIKE, several times faster.
                const bool has_case = std::any_of(term.begin(), term.end(), [](char c) {
                    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                });
                for (const char* column : {"title", "transcript", "minutes", "project_name", "category"}) {
                    likes += std::string(likes.empty() ? "" : " OR ");
                    if (has_case) {
                        likes += std::string(column) + " LIKE ? ESCAPE '\\'";
                        parameters.push_back("%" + escape_like(term) + "%");
                    } else {
                        likes += std::string("instr(") + column + ", ?) > 0";
                        parameters.push_back(term);
                    }
                }
            }
            alternatives.push_back("id IN (SELECT rowid FROM meetings_fts WHERE " + likes + ")");
        }
        std::string either;
        for (const auto& alternative : alternatives) either += (either.empty() ? "(" : " OR ") + alternative;
        conditions.push_back(either + ")");
    }
    // The newest ids are chosen first and only their rows read whole: sorting whole rows would
    // read every matching transcript.
    std::string sql = "SELECT id FROM meetings";
    for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    sql = "SELECT * FROM meetings WHERE id IN (" + sql + " ORDER BY timestamp DESC, id DESC LIMIT ?) " +
          "ORDER BY timestamp DESC, id DESC";
    try {
        return connection_.run([&](SQLite::Database& db) {
            SQLite::Statement query(db, sql);
            int index = 1;
            for (const auto& parameter : parameters) query.bind(index++, parameter);
            query.bind(index, limit);
            return read_all(query);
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
