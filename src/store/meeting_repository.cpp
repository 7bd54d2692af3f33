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

// What a record gives its indexes: the seven searchable columns of the row.
struct IndexedText {
    std::string title, transcript, minutes, project_name, category, minutes_model, source_type;
};

std::string column_text(const SQLite::Statement& row, int index) {
    const auto value = row.getColumn(index);
    return value.isNull() ? std::string() : value.getString();
}

constexpr const char* INDEXED_SELECT =
    "SELECT title, transcript, minutes, project_name, category, minutes_model, source_type FROM meetings";

IndexedText indexed_from(const SQLite::Statement& row, int first) {
    return IndexedText{column_text(row, first),     column_text(row, first + 1), column_text(row, first + 2),
                       column_text(row, first + 3), column_text(row, first + 4), column_text(row, first + 5),
                       column_text(row, first + 6)};
}

std::optional<IndexedText> indexed_text(SQLite::Database& db, std::int64_t id) {
    SQLite::Statement query(db, std::string(INDEXED_SELECT) + " WHERE id = ?");
    query.bind(1, static_cast<std::int64_t>(id));
    if (!query.executeStep()) return std::nullopt;
    return indexed_from(query, 0);
}

// The two index layouts a database may hold. Legacy: the trigram index holds the text as written
// and the two-character index has no variants; an index of this layout is searched while its
// successor is built beside it. Current: both hold folded text, and the two-character index holds
// the okurigana skeletons in a column of their own.
enum class IndexFormat { Legacy, Current };
struct IndexTables {
    const char* trigram;
    const char* bigram;
    IndexFormat format;
};
constexpr IndexTables LIVE_LEGACY{"meetings_fts", "meetings_bigram", IndexFormat::Legacy};
constexpr IndexTables LIVE_CURRENT{"meetings_fts", "meetings_bigram", IndexFormat::Current};
constexpr IndexTables NEXT{"meetings_fts_next", "meetings_bigram_next", IndexFormat::Current};
// The finals of recordings still running, one row each, with indexes of their own: a final is
// added without touching the meeting's row or its index entries, whose rewrite grows with the
// meeting. The meeting's full transcript replaces them when it is stored.
constexpr IndexTables LIVE_TEXT{"live_fts", "live_bigram", IndexFormat::Current};
constexpr const char* CREATE_LIVE =
    "CREATE TABLE IF NOT EXISTS live_segments (id INTEGER PRIMARY KEY, meeting_id INTEGER NOT NULL, "
    "start_s REAL NOT NULL, end_s REAL NOT NULL, text TEXT NOT NULL, speaker INTEGER, final_end INTEGER NOT NULL)";
constexpr const char* CREATE_LIVE_INDEX =
    "CREATE INDEX IF NOT EXISTS live_segments_meeting ON live_segments(meeting_id, id)";

constexpr const char* REBUILD_CURSOR_KEY = "index_rebuild_cursor";
constexpr const char* REBUILD_TARGET_KEY = "index_rebuild_target";

std::string create_trigram(const char* table) {
    return std::string("CREATE VIRTUAL TABLE ") + table +
           " USING fts5(title, transcript, minutes, project_name, category, minutes_model, source_type, "
           "tokenize='trigram')";
}
// The two-character index holds no copy of the text (it is contentless): a row is removed by
// handing it the tokens it was given, which are made again from the meeting's current values.
std::string create_bigram(const char* table, IndexFormat format) {
    return std::string("CREATE VIRTUAL TABLE ") + table +
           " USING fts5(title, transcript, minutes, project_name, category" +
           (format == IndexFormat::Current ? ", variants" : "") +
           ", content='', tokenize='unicode61 remove_diacritics 0')";
}

void trigram_write(SQLite::Database& db, const IndexTables& tables, std::int64_t id, bool replace,
                   const IndexedText* text) {
    if (replace) {
        SQLite::Statement remove(db, std::string("DELETE FROM ") + tables.trigram + " WHERE rowid = ?");
        remove.bind(1, static_cast<std::int64_t>(id));
        remove.exec();
    }
    if (text == nullptr) return;
    SQLite::Statement insert(db, std::string("INSERT INTO ") + tables.trigram + " (rowid, " + FTS_COLUMNS +
                                     ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, static_cast<std::int64_t>(id));
    int index = 2;
    for (const std::string* value : {&text->title, &text->transcript, &text->minutes, &text->project_name,
                                     &text->category, &text->minutes_model, &text->source_type}) {
        if (tables.format == IndexFormat::Current) {
            insert.bind(index++, fold_case(*value));
        } else {
            insert.bind(index++, *value);
        }
    }
    insert.exec();
}

// `remove` hands the tokens back to the contentless index (its 'delete' command).
void bigram_write(SQLite::Database& db, const IndexTables& tables, std::int64_t id, const IndexedText& text,
                  bool remove) {
    const bool variants = tables.format == IndexFormat::Current;
    const std::string table = tables.bigram;
    const std::string columns =
        std::string("title, transcript, minutes, project_name, category") + (variants ? ", variants" : "");
    const std::string values = variants ? "?, ?, ?, ?, ?, ?" : "?, ?, ?, ?, ?";
    SQLite::Statement statement(
        db, remove ? "INSERT INTO " + table + " (" + table + ", rowid, " + columns + ") VALUES ('delete', ?, " +
                         values + ")"
                   : "INSERT INTO " + table + " (rowid, " + columns + ") VALUES (?, " + values + ")");
    statement.bind(1, static_cast<std::int64_t>(id));
    statement.bind(2, bigram_index_text(text.title));
    statement.bind(3, bigram_index_text(text.transcript));
    statement.bind(4, bigram_index_text(text.minutes));
    statement.bind(5, bigram_index_text(text.project_name));
    statement.bind(6, bigram_index_text(text.category));
    if (variants) {
        // The okurigana skeletons as pairs, like the text; the katakana words whole.
        std::string skeletons, words;
        for (const std::string* value :
             {&text.title, &text.transcript, &text.minutes, &text.project_name, &text.category}) {
            const std::string folded = fold_case(*value);
            const std::string found = okurigana_skeletons(folded);
            if (!found.empty()) {
                if (!skeletons.empty()) skeletons += ' ';
                skeletons += found;
            }
            const std::string katakana = katakana_words(folded);
            if (!katakana.empty()) words += " " + katakana;
        }
        statement.bind(7, bigram_index_text(skeletons) + words);
    }
    statement.exec();
}

// Both indexes of one layout: the row's entries replaced (`before` absent: none yet; `after`
// absent: removed).
void index_write(SQLite::Database& db, const IndexTables& tables, std::int64_t id,
                 const std::optional<IndexedText>& before, const std::optional<IndexedText>& after) {
    if (before) bigram_write(db, tables, id, *before, true);
    trigram_write(db, tables, id, before.has_value(), after ? &*after : nullptr);
    if (after) bigram_write(db, tables, id, *after, false);
}

std::optional<std::string> meta_value(SQLite::Database& db, const char* key) {
    SQLite::Statement query(db, "SELECT value FROM kesmira_meta WHERE key = ?");
    query.bind(1, key);
    if (!query.executeStep()) return std::nullopt;
    return query.getColumn(0).getString();
}
void set_meta(SQLite::Database& db, const char* key, const std::string& value) {
    SQLite::Statement stamp(db, "INSERT OR REPLACE INTO kesmira_meta (key, value) VALUES (?, ?)");
    stamp.bind(1, key);
    stamp.bind(2, value);
    stamp.exec();
}
void clear_meta(SQLite::Database& db, const char* key) {
    SQLite::Statement remove(db, "DELETE FROM kesmira_meta WHERE key = ?");
    remove.bind(1, key);
    remove.exec();
}

// An index of the previous layout: still searched, rebuilt in the background.
bool is_legacy_version(const std::string& version) {
    return version.starts_with("pairs-1/");
}

// Which index layouts a write must keep in step, read inside the write's transaction: the live
// one, and during a rebuild the one being built for the records it already holds.
struct IndexState {
    IndexFormat live = IndexFormat::Current;
    std::optional<std::int64_t> rebuilt_through;  // records with ids up to this are in NEXT
};
IndexState index_state(SQLite::Database& db) {
    IndexState state;
    const auto version = meta_value(db, BIGRAM_VERSION_KEY);
    if (version && is_legacy_version(*version)) {
        state.live = IndexFormat::Legacy;
        if (const auto cursor = meta_value(db, REBUILD_CURSOR_KEY)) state.rebuilt_through = std::stoll(*cursor);
    }
    return state;
}

void index_all(SQLite::Database& db, const IndexState& state, std::int64_t id, const std::optional<IndexedText>& before,
               const std::optional<IndexedText>& after) {
    index_write(db, state.live == IndexFormat::Legacy ? LIVE_LEGACY : LIVE_CURRENT, id, before, after);
    if (state.rebuilt_through && id <= *state.rebuilt_through) index_write(db, NEXT, id, before, after);
}

IndexedText live_indexed(const std::string& text) { return IndexedText{"", text, "", "", "", "", ""}; }

// Removes the live rows of a meeting and their index entries.
void clear_live(SQLite::Database& db, std::int64_t meeting_id) {
    std::vector<std::pair<std::int64_t, std::string>> rows;
    {
        SQLite::Statement query(db, "SELECT id, text FROM live_segments WHERE meeting_id = ?");
        query.bind(1, static_cast<std::int64_t>(meeting_id));
        while (query.executeStep()) rows.emplace_back(query.getColumn(0).getInt64(), query.getColumn(1).getString());
    }
    if (rows.empty()) return;
    for (const auto& [id, text] : rows) index_write(db, LIVE_TEXT, id, live_indexed(text), std::nullopt);
    SQLite::Statement remove(db, "DELETE FROM live_segments WHERE meeting_id = ?");
    remove.bind(1, static_cast<std::int64_t>(meeting_id));
    remove.exec();
}

// A record read while its recording runs (or after a crash cut it off) shows its live finals as
// part of its transcript, as the finished meeting will: each final's text followed by one space.
void attach_live(SQLite::Database& db, std::vector<MeetingRecord>& records) {
    if (records.empty() || db.execAndGet("SELECT EXISTS (SELECT 1 FROM live_segments)").getInt() == 0) return;
    SQLite::Statement query(db,
                            "SELECT start_s, end_s, text, speaker, final_end FROM live_segments WHERE meeting_id = ? "
                            "ORDER BY id");
    for (auto& record : records) {
        query.reset();
        query.bind(1, static_cast<std::int64_t>(record.id));
        std::vector<Segment> live;
        std::string text;
        while (query.executeStep()) {
            Segment segment{query.getColumn(0).getDouble(), query.getColumn(1).getDouble(),
                            query.getColumn(2).getString()};
            if (!query.getColumn(3).isNull()) segment.speaker = query.getColumn(3).getInt();
            text += segment.text;
            if (query.getColumn(4).getInt() != 0) text += ' ';
            live.push_back(std::move(segment));
        }
        if (live.empty()) continue;
        record.transcript = record.transcript.value_or("") + text;
        std::vector<Segment> all;
        if (record.transcript_segments && !record.transcript_segments->empty()) {
            try {
                all = segments_from_json(*record.transcript_segments);
            } catch (const std::exception& e) {
                KLOG_WARNING("MeetingRepository: The stored segments of {} are unreadable: {}", record.id, e.what());
            }
        }
        all.insert(all.end(), std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()));
        record.transcript_segments = segments_to_json(all);
    }
}

void build_current_index(SQLite::Database& db) {
    KLOG_INFO("MeetingRepository: Building the search indexes.");
    for (const char* table : {"meetings_fts", "meetings_bigram", NEXT.trigram, NEXT.bigram}) {
        db.exec(std::string("DROP TABLE IF EXISTS ") + table);
    }
    db.exec(create_trigram(LIVE_CURRENT.trigram));
    db.exec(create_bigram(LIVE_CURRENT.bigram, IndexFormat::Current));
    SQLite::Statement rows(db,
                           "SELECT id, title, transcript, minutes, project_name, category, minutes_model, source_type "
                           "FROM meetings");
    while (rows.executeStep())
        index_write(db, LIVE_CURRENT, rows.getColumn(0).getInt64(), std::nullopt, indexed_from(rows, 1));
    set_meta(db, BIGRAM_VERSION_KEY, bigram_index_version());
    clear_meta(db, REBUILD_CURSOR_KEY);
    clear_meta(db, REBUILD_TARGET_KEY);
}

std::string fts_phrase(const std::string& term) {
    std::string quoted = "\"";
    for (const char c : term) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// The index that finds a term, and the expression it is found with: kana/kanji terms and short
// words through the two-character index, longer Latin terms as trigram substrings. A term's own
// spelling is the exact tier; the spellings it shares with its variants are the variant tier.
enum class TermIndex { Trigram, Bigram };
enum class Tier { Exact, Variant };
struct RoutedTerm {
    TermIndex index;
    std::string expression;
    Tier tier;
    // The expression with its words matched only as whole tokens, when it holds a prefix query:
    // finds a part of the same records, cheaply. A prefix query merges the lists of every token
    // that begins with it, for each record it is asked about; a whole token is looked up directly.
    std::string whole_tokens = {};
};
constexpr const char* TEXT_COLUMNS = "{title transcript minutes project_name category}";

// A term in double quotes is a phrase: looked for whole, in its own spelling only.
bool is_quoted(const std::string& term) {
    return term.size() >= 2 && term.front() == '"' && term.back() == '"';
}

// The whole-token form of a two-character-index expression, or empty when it has no prefix part.
std::string whole_tokens_of(const std::string& form, const std::string& expression) {
    std::string whole = bigram_match_expression(form, false);
    return whole == expression ? std::string() : whole;
}

std::vector<RoutedTerm> route_terms(const std::vector<std::string>& terms, IndexFormat format) {
    std::vector<RoutedTerm> routed;
    for (const auto& raw : terms) {
        // FTS5 reads an expression only up to a NUL ("unterminated string"); a term from a model
        // or a pasted text may hold one, or control characters and broken UTF-8.
        std::string term(strip(without_control_chars(raw)));
        const bool phrase = is_quoted(term);
        if (phrase) term = std::string(strip(std::string_view(term).substr(1, term.size() - 2)));
        if (term.empty()) continue;
        if (format == IndexFormat::Legacy) {
            if (!is_cjk_term(term) && utf8_length(term) >= 3) {
                routed.push_back({TermIndex::Trigram, fts_phrase(term), Tier::Exact});
            } else if (auto expression = bigram_match_expression(term); !expression.empty()) {
                routed.push_back({TermIndex::Bigram, expression, Tier::Exact, whole_tokens_of(term, expression)});
            }
            continue;
        }
        const TermSpellings spellings = term_spellings(term);
        if (spellings.exact.empty()) continue;
        const bool trigram = !is_cjk_term(spellings.exact) && utf8_length(spellings.exact) >= 3;
        auto expression_of = [&](const std::string& form) {
            return trigram ? fts_phrase(form) : bigram_match_expression(form);
        };
        const std::string exact = expression_of(spellings.exact);
        if (exact.empty()) continue;
        const TermIndex index = trigram ? TermIndex::Trigram : TermIndex::Bigram;
        auto in_text = [&](const std::string& expression) {
            return trigram || expression.empty() ? expression : std::string(TEXT_COLUMNS) + " : " + expression;
        };
        auto whole_of = [&](const std::string& form, const std::string& expression) {
            return trigram ? std::string() : whole_tokens_of(form, expression);
        };
        if (spellings.katakana_word) {
            // A katakana word with a long-vowel variant: the records holding it as a word of its
            // own come first; then those holding it inside a longer word (ユーザーガイド, and for
            // ユーザ also ユーザー) or in its other spelling as a word.
            routed.push_back({TermIndex::Bigram, "variants : " + fts_phrase(spellings.exact), Tier::Exact});
            if (phrase) continue;
            routed.push_back({index, in_text(exact), Tier::Variant, in_text(whole_of(spellings.exact, exact))});
            routed.push_back({TermIndex::Bigram, "variants : " + fts_phrase(*spellings.katakana_word), Tier::Variant});
            continue;
        }
        routed.push_back({index, in_text(exact), Tier::Exact, in_text(whole_of(spellings.exact, exact))});
        if (phrase) continue;
        for (const auto& form : spellings.variants) {
            const std::string expression = expression_of(form);
            if (expression.empty()) continue;
            if (form == spellings.exact) {
                // Found as written by the exact tier; only the skeletons add records.
                if (!trigram) {
                    const std::string whole = whole_of(form, expression);
                    routed.push_back({TermIndex::Bigram, "variants : " + expression, Tier::Variant,
                                      whole.empty() ? whole : "variants : " + whole});
                }
            } else {
                routed.push_back({trigram ? TermIndex::Trigram : TermIndex::Bigram, expression, Tier::Variant,
                                  whole_of(form, expression)});
            }
        }
    }
    return routed;
}

const char* table_of(TermIndex index) { return index == TermIndex::Trigram ? "meetings_fts" : "meetings_bigram"; }
const char* bm25_of(TermIndex index, IndexFormat format) {
    if (index == TermIndex::Trigram) return "bm25(meetings_fts, 5.0, 1.0, 3.0, 2.0, 2.0, 0.0, 0.0)";
    return format == IndexFormat::Current ? "bm25(meetings_bigram, 5.0, 1.0, 3.0, 2.0, 2.0, 1.0)"
                                          : "bm25(meetings_bigram, 5.0, 1.0, 3.0, 2.0, 2.0)";
}

}  // namespace

namespace {

// The word as it was typed: the segmenter may leave the okurigana of a kanji compound out of the
// word (申込み gives 申込), and the typed spelling is what ranks first. The hiragana that follow
// the word in the text are taken back when the spelling rules make the word of them again (the
// word is the longer form's okurigana skeleton), so a particle (申込の) is not.
std::string as_typed(const std::string& word, const std::string& text) {
    const size_t at = text.find(word);
    if (at == std::string::npos || !is_cjk_term(word)) return word;
    const std::u32string after = utf8_to_code_points(std::string_view(text).substr(at + word.size()));
    std::string best = word, longer = word;
    for (size_t i = 0; i < after.size() && i < 2 && after[i] >= U'\u3041' && after[i] <= U'\u3096'; ++i) {
        longer += utf8_encode(after[i]);
        const auto variants = term_spellings(longer).variants;
        if (std::find(variants.begin(), variants.end(), fold_case(word)) != variants.end()) best = longer;
    }
    return best;
}

}  // namespace

std::vector<std::string> search_terms(const std::string& search_query_text) {
    // Phrases in double quotes are kept whole, quotes and all (route_terms looks for them in their
    // own spelling); the rest is cut into words. An unpaired quote is only punctuation.
    std::vector<std::string> phrases;
    std::string search_query;
    for (size_t at = 0;;) {
        const size_t open = search_query_text.find('"', at);
        const size_t close = open == std::string::npos ? open : search_query_text.find('"', open + 1);
        if (close == std::string::npos) {
            search_query += search_query_text.substr(at);
            break;
        }
        search_query += search_query_text.substr(at, open - at) + " ";
        const std::string inside(strip(std::string_view(search_query_text).substr(open + 1, close - open - 1)));
        if (!split_words(inside).empty() && std::find(phrases.begin(), phrases.end(), inside) == phrases.end()) {
            phrases.push_back(inside);
        }
        at = close + 1;
    }
    std::vector<std::string> words;
    for (auto& word : content_words(search_query)) {
        if (word.find_first_not_of('-') == std::string::npos || word == "OR") continue;
        words.push_back(as_typed(word, search_query));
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
    std::vector<std::string> quoted;
    for (const auto& phrase : phrases) quoted.push_back("\"" + phrase + "\"");
    terms.insert(terms.begin(), quoted.begin(), quoted.end());
    if (terms.empty()) {
        throw InvalidSearchQuery("the search text holds no word to look for (letters, digits, kana or kanji); type a "
                                 "word or a name instead, e.g. 予算 or budget");
    }
    return terms;
}

bool widens_quoted_phrase(const std::vector<std::string>& terms, const std::string& word) {
    std::string candidate(strip(without_control_chars(word)));
    if (is_quoted(candidate)) return false;  // exact already
    const TermSpellings spelling = term_spellings(candidate);
    if (spelling.exact.empty()) return false;
    for (const auto& term : terms) {
        if (!is_quoted(term)) continue;
        const TermSpellings phrase = term_spellings(strip(std::string_view(term).substr(1, term.size() - 2)));
        if (phrase.exact.empty()) continue;
        if (phrase.exact.find(spelling.exact) != std::string::npos) return true;
        // Another spelling: the two share a form their variants have in common, or are each
        // other's long-vowel form.
        for (const auto& form : spelling.variants) {
            if (std::find(phrase.variants.begin(), phrase.variants.end(), form) != phrase.variants.end()) return true;
        }
        if (spelling.katakana_word == phrase.exact || phrase.katakana_word == spelling.exact) return true;
        if (spelling.longer == phrase.exact || phrase.longer == spelling.exact) return true;
    }
    return false;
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
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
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
        db.exec(CREATE_META);
        db.exec(CREATE_LIVE);
        db.exec(CREATE_LIVE_INDEX);
        if (table_columns(db, LIVE_TEXT.trigram).empty()) db.exec(create_trigram(LIVE_TEXT.trigram));
        if (table_columns(db, LIVE_TEXT.bigram).empty()) db.exec(create_bigram(LIVE_TEXT.bigram, IndexFormat::Current));
        db.exec(CREATE_RANK_INDEX);
        db.exec(CREATE_RECENT_INDEX);
        const auto fts = table_columns(db, "meetings_fts");
        const auto bigram = table_columns(db, "meetings_bigram");
        const auto version = meta_value(db, BIGRAM_VERSION_KEY);
        // Whether the two-character index holds exactly the records (a row written by a version
        // without it, a downgrade and back, leaves it behind).
        auto in_step = [&] {
            return !bigram.empty() &&
                   db.execAndGet(
                         "SELECT (SELECT COUNT(*) FROM meetings) = (SELECT COUNT(*) FROM "
                         "meetings_bigram_docsize) AND (SELECT COALESCE(MAX(id), 0) FROM meetings) = "
                         "(SELECT COALESCE(MAX(id), 0) FROM meetings_bigram_docsize)")
                           .getInt() == 1;
        };
        const bool usable = !migrated && fts.count("source_type") != 0 && in_step();
        if (usable && version == bigram_index_version()) {
            // Up to date; a rebuild left behind by a crash of an older program is dropped.
            db.exec(std::string("DROP TABLE IF EXISTS ") + NEXT.trigram);
            db.exec(std::string("DROP TABLE IF EXISTS ") + NEXT.bigram);
        } else if (usable && version && is_legacy_version(*version)) {
            // The previous layout stays searchable while its successor is built in the background
            // (rebuild_index_step). A rebuild under way, interrupted or not, goes on where it was;
            // one started by another program version starts again.
            const bool resumable = meta_value(db, REBUILD_TARGET_KEY) == bigram_index_version() &&
                                   meta_value(db, REBUILD_CURSOR_KEY).has_value() &&
                                   !table_columns(db, NEXT.trigram).empty() && !table_columns(db, NEXT.bigram).empty();
            if (!resumable) {
                KLOG_INFO(
                    "MeetingRepository: The search index is of an older version; it is rebuilt in the background.");
                db.exec(std::string("DROP TABLE IF EXISTS ") + NEXT.trigram);
                db.exec(std::string("DROP TABLE IF EXISTS ") + NEXT.bigram);
                db.exec(create_trigram(NEXT.trigram));
                db.exec(create_bigram(NEXT.bigram, IndexFormat::Current));
                set_meta(db, REBUILD_TARGET_KEY, bigram_index_version());
                set_meta(db, REBUILD_CURSOR_KEY, "0");
            } else {
                KLOG_INFO("MeetingRepository: Resuming the rebuild of the search index after record {}.",
                          *meta_value(db, REBUILD_CURSOR_KEY));
            }
        } else {
            // Missing, unknown or out of step: nothing to search meanwhile, so it is built now.
            KLOG_INFO("MeetingRepository: Syncing FTS5 virtual table.");
            build_current_index(db);
        }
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
    index_all(db, index_state(db), id, std::nullopt,
              IndexedText{m.title, m.transcript, "", m.project_name, m.category, "", m.source_type});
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
    index_all(db, index_state(db), id, before, indexed_text(db, id));
}

void remove_meeting(SQLite::Database& db, std::int64_t id) {
    clear_live(db, id);
    if (const auto before = indexed_text(db, id)) index_all(db, index_state(db), id, before, std::nullopt);
    SQLite::Statement row(db, "DELETE FROM meetings WHERE id = ?");
    row.bind(1, static_cast<std::int64_t>(id));
    row.exec();
}

}  // namespace

std::int64_t MeetingRepository::add(const NewMeeting& m) {
    KLOG_INFO("MeetingRepository: Adding new {}: {} (Project: {})", m.source_type, m.title, m.project_name);
    return connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        const std::int64_t id = insert_meeting(db, m);
        transaction.commit();
        return id;
    });
}

void MeetingRepository::write_documents(const std::vector<DocumentWrite>& writes,
                                        const std::vector<std::int64_t>& removals) {
    if (writes.empty() && removals.empty()) return;
    connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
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
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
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
        if (before) index_all(db, index_state(db), meeting_id, before, indexed_text(db, meeting_id));
        // The whole transcript supersedes the finals saved one by one while it was recorded.
        if (std::any_of(values.begin(), values.end(), [](const auto& value) { return value.first == "transcript"; }))
            clear_live(db, meeting_id);
        transaction.commit();
    });
}

bool MeetingRepository::append_live(std::int64_t meeting_id, const std::vector<Segment>& segments) {
    if (segments.empty()) return true;
    return connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement exists(db, "SELECT 1 FROM meetings WHERE id = ?");
        exists.bind(1, static_cast<std::int64_t>(meeting_id));
        if (!exists.executeStep()) return false;
        SQLite::Statement insert(
            db, "INSERT INTO live_segments (meeting_id, start_s, end_s, text, speaker, final_end) "
                "VALUES (?, ?, ?, ?, ?, ?)");
        for (const auto& segment : segments) {
            insert.reset();
            insert.bind(1, static_cast<std::int64_t>(meeting_id));
            insert.bind(2, segment.start);
            insert.bind(3, segment.end);
            insert.bind(4, segment.text);
            if (segment.speaker) {
                insert.bind(5, *segment.speaker);
            } else {
                insert.bind(5);
            }
            insert.bind(6, &segment == &segments.back() ? 1 : 0);
            insert.exec();
            index_write(db, LIVE_TEXT, db.getLastInsertRowid(), std::nullopt, live_indexed(segment.text));
        }
        transaction.commit();
        return true;
    });
}

std::optional<MeetingRecord> MeetingRepository::get(std::int64_t meeting_id) {
    auto record = connection_.run([&](SQLite::Database& db) -> std::optional<MeetingRecord> {
        SQLite::Transaction snapshot(db);  // the row and its live finals as of one moment
        SQLite::Statement query(db, "SELECT * FROM meetings WHERE id = ?");
        query.bind(1, static_cast<std::int64_t>(meeting_id));
        if (!query.executeStep()) return std::nullopt;
        std::vector<MeetingRecord> one{read_meeting(query)};
        attach_live(db, one);
        return std::move(one.front());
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
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        remove_meeting(db, meeting_id);
        transaction.commit();
    });
}

std::vector<MeetingRecord> MeetingRepository::list_all() {
    KLOG_DEBUG("MeetingRepository: Listing all meetings.");
    return connection_.run([](SQLite::Database& db) {
        SQLite::Transaction snapshot(db);
        SQLite::Statement query(db, "SELECT * FROM meetings ORDER BY timestamp DESC, id DESC");
        auto records = read_all(query);
        attach_live(db, records);
        return records;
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
    const size_t limit = static_cast<size_t>(std::max(0, request.limit));

    try {
        return connection_.run([&](SQLite::Database& db) -> std::vector<MeetingRecord> {
            // The layout is read and searched in one snapshot: a rebuild may finish meanwhile.
            SQLite::Transaction snapshot(db);
            const IndexFormat format = index_state(db).live;
            const auto own = route_terms(request.terms, format);
            const auto related = route_terms(request.related_terms, format);
            if (own.empty() && related.empty() && !request.terms.empty()) return {};  // nothing to look for

            auto bind_all = [](SQLite::Statement& query, const std::vector<std::string>& values, std::int64_t last) {
                int index = 1;
                for (const auto& value : values) query.bind(index++, value);
                query.bind(index, static_cast<std::int64_t>(last));
            };
            std::string where;
            for (size_t i = 0; i < conditions.size(); ++i) where += (i == 0 ? " WHERE " : " AND ") + conditions[i];
            // The best ids are chosen first and only their rows read whole: sorting whole rows would
            // read every matching transcript.
            struct Chosen {
                std::int64_t id;
                double score;
            };
            std::vector<Chosen> chosen;
            const bool ranked = !own.empty() || !related.empty();
            if (!ranked) {
                SQLite::Statement query(db, "SELECT m.id FROM meetings AS m" + where +
                                                " ORDER BY m.timestamp DESC, m.id DESC LIMIT ?");
                bind_all(query, parameters, request.limit);
                while (query.executeStep()) chosen.push_back({query.getColumn(0).getInt64(), 0.0});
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
                // A term with a prefix part is judged by its whole tokens: if they are that common, so
                // is the prefix query, which finds more; probing the prefix query record by record would
                // merge the lists of all its longer tokens each time.
                auto is_common = [&](const RoutedTerm& term) {
                    if (sample.size() < COMMON_SAMPLE / 2) return false;
                    const TermIndex index = term.index;
                    const std::string& expression = term.whole_tokens.empty() ? term.expression : term.whole_tokens;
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
                // A record holding a term of the question in its own spelling comes before one that
                // holds only a variant of it: the exact tier, then the variant tier.
                std::string hits;
                std::vector<std::string> hit_parameters;
                // Common terms of a tier and index: those looked up record by record, and those with a
                // prefix part, whose records are listed once (a prefix query merges the lists of all
                // its longer tokens each time it is asked about a record).
                struct Common {
                    std::string seekable, prefixed;
                };
                std::map<std::pair<Tier, TermIndex>, Common> common;
                auto add_group = [&](const std::vector<RoutedTerm>& terms, const char* weight, bool own_words) {
                    std::map<std::pair<Tier, TermIndex>, std::string> scored;
                    auto join = [](std::string& target, const std::string& expression) {
                        target += (target.empty() ? "" : " OR ") + expression;
                    };
                    for (const auto& term : terms) {
                        const Tier tier = own_words ? term.tier : Tier::Variant;
                        if (is_common(term)) {
                            auto& target = common[{tier, term.index}];
                            join(term.whole_tokens.empty() ? target.seekable : target.prefixed, term.expression);
                        } else {
                            join(scored[{tier, term.index}], term.expression);
                        }
                    }
                    // bm25 is negative, lower is better; title and minutes weigh more than the transcript.
                    for (const auto& [key, expression] : scored) {
                        hits += std::string(hits.empty() ? "" : " UNION ALL ") + "SELECT rowid AS id, " + weight +
                                " * " + bm25_of(key.second, format) + " AS score, " +
                                (key.first == Tier::Exact ? "1" : "0") + " AS exact FROM " + table_of(key.second) +
                                " WHERE " + table_of(key.second) + " MATCH ?";
                        hit_parameters.push_back(expression);
                    }
                };
                add_group(own, "1.0", true);
                add_group(related, "0.3", false);
                // The finals of running recordings, in their own small indexes (always the current
                // layout), each hit counted for its meeting.
                if (db.execAndGet("SELECT EXISTS (SELECT 1 FROM live_segments)").getInt() != 0) {
                    auto add_live = [&](const std::vector<std::string>& words, const char* weight, bool own_words) {
                        for (const auto& term : route_terms(words, IndexFormat::Current)) {
                            const bool trigram = term.index == TermIndex::Trigram;
                            const std::string table = trigram ? LIVE_TEXT.trigram : LIVE_TEXT.bigram;
                            const Tier tier = own_words ? term.tier : Tier::Variant;
                            hits += std::string(hits.empty() ? "" : " UNION ALL ") + "SELECT l.meeting_id AS id, " +
                                    weight + " * bm25(" + table +
                                    (trigram ? ", 5.0, 1.0, 3.0, 2.0, 2.0, 0.0, 0.0)" : ", 5.0, 1.0, 3.0, 2.0, 2.0, 1.0)") +
                                    " AS score, " + (tier == Tier::Exact ? "1" : "0") + " AS exact FROM " + table +
                                    " JOIN live_segments AS l ON l.id = " + table + ".rowid WHERE " + table + " MATCH ?";
                            hit_parameters.push_back(term.expression);
                        }
                    };
                    add_live(request.terms, "1.0", true);
                    add_live(request.related_terms, "0.3", false);
                }
                std::vector<Chosen> scored_exact, scored_variant;
                if (!hits.empty()) {
                    std::string factor;
                    for (const auto& boost : boosts) factor += " * (CASE WHEN " + boost + " THEN 1.5 ELSE 1.0 END)";
                    // bm25 must run inside its own scan, so the hits are materialised before they are summed.
                    SQLite::Statement query(db,
                                            "WITH hits(id, score, exact) AS MATERIALIZED (" + hits +
                                                "), scored AS (SELECT id, SUM(score) AS score, MAX(exact) AS exact "
                                                "FROM hits GROUP BY id) SELECT m.id, s.score" +
                                                factor +
                                                " AS rank_value, s.exact FROM scored AS s JOIN meetings AS m "
                                                "INDEXED BY meetings_rank_meta ON m.id = s.id" +
                                                where +
                                                " ORDER BY s.exact DESC, rank_value ASC, m.timestamp DESC, m.id DESC "
                                                "LIMIT ?");
                    std::vector<std::string> values = hit_parameters;
                    values.insert(values.end(), boost_parameters.begin(), boost_parameters.end());
                    values.insert(values.end(), parameters.begin(), parameters.end());
                    bind_all(query, values, request.limit);
                    while (query.executeStep()) {
                        (query.getColumn(2).getInt() != 0 ? scored_exact : scored_variant)
                            .push_back({query.getColumn(0).getInt64(), query.getColumn(1).getDouble()});
                    }
                }
                std::set<std::int64_t> seen;
                auto take = [&](const std::vector<Chosen>& from) {
                    for (const auto& hit : from) {
                        if (chosen.size() >= limit) return;
                        if (seen.insert(hit.id).second) chosen.push_back(hit);
                    }
                };
                // Newest first over the index, each record probed until enough are found; the records
                // of preferred projects and categories first, in turns (most preferences met first).
                auto walk_common = [&](Tier tier) {
                    std::string any;
                    std::vector<std::string> any_parameters;
                    for (const auto& [key, terms] : common) {
                        if (key.first != tier) continue;
                        const std::string table = table_of(key.second);
                        if (!terms.seekable.empty()) {
                            any += (any.empty() ? "" : " OR ") + std::string("EXISTS (SELECT 1 FROM ") + table +
                                   " WHERE " + table + " MATCH ? AND rowid = m.id)";
                            any_parameters.push_back(terms.seekable);
                        }
                        if (!terms.prefixed.empty()) {
                            any += (any.empty() ? "" : " OR ") + std::string("m.id IN (SELECT rowid FROM ") + table +
                                   " WHERE " + table + " MATCH ?)";
                            any_parameters.push_back(terms.prefixed);
                        }
                    }
                    if (any.empty()) return;
                    std::string preference;
                    for (const auto& boost : boosts) preference += "(CASE WHEN " + boost + " THEN 1 ELSE 0 END) + ";
                    for (int met = static_cast<int>(boosts.size()); met >= 0 && chosen.size() < limit; --met) {
                        std::string filter = boosts.empty() ? std::string() : "(" + preference + "0) = " + std::to_string(met);
                        for (const auto& condition : conditions) filter += (filter.empty() ? "" : " AND ") + condition;
                        SQLite::Statement query(db, "SELECT m.id FROM meetings AS m INDEXED BY meetings_recent WHERE " +
                                                        (filter.empty() ? std::string() : filter + " AND ") + "(" +
                                                        any + ") ORDER BY m.timestamp DESC, m.id DESC LIMIT ?");
                        std::vector<std::string> values = boosts.empty() ? std::vector<std::string>() : boost_parameters;
                        values.insert(values.end(), parameters.begin(), parameters.end());
                        values.insert(values.end(), any_parameters.begin(), any_parameters.end());
                        bind_all(query, values, static_cast<std::int64_t>(limit - chosen.size() + seen.size()));
                        while (query.executeStep() && chosen.size() < limit) {
                            const auto id = query.getColumn(0).getInt64();
                            if (seen.insert(id).second) chosen.push_back({id, 0.0});
                        }
                    }
                };
                take(scored_exact);
                walk_common(Tier::Exact);
                take(scored_variant);
                walk_common(Tier::Variant);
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
            attach_live(db, records);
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

namespace {

IndexRebuildProgress rebuild_progress(SQLite::Database& db, const IndexState& state) {
    IndexRebuildProgress progress;
    progress.total = db.execAndGet("SELECT COUNT(*) FROM meetings").getInt64();
    progress.finished = state.live == IndexFormat::Current;
    if (progress.finished) {
        progress.done = progress.total;
    } else if (state.rebuilt_through) {
        SQLite::Statement done(db, "SELECT COUNT(*) FROM meetings WHERE id <= ?");
        done.bind(1, static_cast<std::int64_t>(*state.rebuilt_through));
        done.executeStep();
        progress.done = done.getColumn(0).getInt64();
    }
    return progress;
}

}  // namespace

IndexRebuildProgress MeetingRepository::index_rebuild_progress() {
    return connection_.run([](SQLite::Database& db) {
        SQLite::Transaction snapshot(db);
        return rebuild_progress(db, index_state(db));
    });
}

IndexRebuildProgress MeetingRepository::rebuild_index_step(int max_records) {
    return connection_.run([&](SQLite::Database& db) {
        // The write lock first: the progress mark read below cannot change before the commit.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        auto state = index_state(db);
        if (state.live == IndexFormat::Current) {
            transaction.commit();
            return rebuild_progress(db, state);
        }
        // An older layout whose successor was never begun (the store was changed behind our
        // back): stepping would go on for ever. The next start sets the rebuild up again.
        if (!state.rebuilt_through) throw std::runtime_error("the rebuild of the search index was not set up");
        SQLite::Statement rows(db,
                               "SELECT id, title, transcript, minutes, project_name, category, minutes_model, "
                               "source_type FROM meetings WHERE id > ? ORDER BY id LIMIT ?");
        rows.bind(1, static_cast<std::int64_t>(*state.rebuilt_through));
        rows.bind(2, std::max(1, max_records));
        std::int64_t last = *state.rebuilt_through;
        int count = 0;
        while (rows.executeStep()) {
            last = rows.getColumn(0).getInt64();
            index_write(db, NEXT, last, std::nullopt, indexed_from(rows, 1));
            ++count;
        }
        if (count > 0) {
            set_meta(db, REBUILD_CURSOR_KEY, std::to_string(last));
            state.rebuilt_through = last;
        } else {
            // Every record is in the new index, and writes kept it in step: it replaces the old one.
            for (const char* table : {"meetings_fts", "meetings_bigram"}) db.exec(std::string("DROP TABLE ") + table);
            db.exec(std::string("ALTER TABLE ") + NEXT.trigram + " RENAME TO meetings_fts");
            db.exec(std::string("ALTER TABLE ") + NEXT.bigram + " RENAME TO meetings_bigram");
            set_meta(db, BIGRAM_VERSION_KEY, bigram_index_version());
            clear_meta(db, REBUILD_CURSOR_KEY);
            clear_meta(db, REBUILD_TARGET_KEY);
            state = IndexState{};
            KLOG_INFO("MeetingRepository: The rebuilt search index is in use.");
        }
        auto progress = rebuild_progress(db, state);
        transaction.commit();
        return progress;
    });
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
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        std::vector<std::int64_t> moved;
        {
            SQLite::Statement ids(db, "SELECT id FROM meetings WHERE project_name = ?");
            ids.bind(1, old_name);
            while (ids.executeStep()) moved.push_back(ids.getColumn(0).getInt64());
        }
        const auto state = index_state(db);
        for (const auto id : moved) {
            const auto before = indexed_text(db, id);
            auto after = before;
            after->project_name = new_name;
            index_all(db, state, id, before, after);
        }
        SQLite::Statement update(db, "UPDATE meetings SET project_name = ? WHERE project_name = ?");
        update.bind(1, new_name);
        update.bind(2, old_name);
        update.exec();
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
