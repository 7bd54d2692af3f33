/*
 * Keeps terms with their katakana readings in a table, one row per term and scope, where the empty
 * scope is the common list. Rows come from add, are ranked by the counts that record_uses raises,
 * and are read in that rank by terms_for. The listing and spelling functions work on terms the
 * caller has already read. Writes run in immediate transactions, which take the write lock at
 * their start, so the wait for another writer comes before any change.
 */
#include "store/glossary.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>

#include "core/japanese_reading.h"
#include "core/paths.h"
#include "core/text.h"

namespace kesmira::store {
namespace {

// The reading as kept: katakana in full width, nothing else.
std::string katakana_reading(const std::string& reading) { return katakana_of(fold_case(strip(reading))); }

// No project and a blank name both give '', so a name of spaces cannot open a list of its own.
std::string scope_of(const std::optional<std::string>& project) {
    return project ? std::string(strip(*project)) : std::string();
}

// Reads the columns by position: both SELECTs must keep the order term, reading, project, uses.
GlossaryTerm read_row(SQLite::Statement& row) {
    GlossaryTerm term;
    term.term = row.getColumn(0).getString();
    term.reading = row.getColumn(1).getString();
    const std::string project = row.getColumn(2).getString();
    if (!project.empty()) term.project = project;
    term.uses = row.getColumn(3).getInt64();
    return term;
}

}  // namespace

Glossary::Glossary(const std::optional<std::string>& db_path)
    : connection_(db_path.value_or(app_paths().DEFAULT_DB_PATH.string())) {
    init_db();
}

// Runs at each construction and changes nothing once the table exists. The common list is '' and
// not NULL because SQLite holds NULLs to be distinct in a UNIQUE constraint, so the same common
// term could be stored twice.
void Glossary::init_db() {
    connection_.run([](SQLite::Database& db) {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        // project '' is the list for every meeting.
        db.exec(
            "CREATE TABLE IF NOT EXISTS glossary_terms ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, term TEXT NOT NULL, reading TEXT NOT NULL DEFAULT '', "
            "project TEXT NOT NULL DEFAULT '', uses INTEGER NOT NULL DEFAULT 0, "
            "created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%S', 'now')), UNIQUE(term, project))");
        transaction.commit();
    });
}

void Glossary::add(const std::string& term_text, const std::string& reading_text,
                   const std::optional<std::string>& project) {
    // Cleaned before the checks, so a term of nothing but blanks counts as empty. The limit is on
    // characters, not bytes: 64 three-byte kanji pass, though they take 192 bytes.
    const std::string term = without_control_chars(strip(drop_invalid_utf8(term_text)));
    if (term.empty()) throw InvalidGlossaryTerm("the term is empty");
    if (utf8_length(term) > MAX_TERM_CHARS) {
        throw InvalidGlossaryTerm("the term is longer than " + std::to_string(MAX_TERM_CHARS) + " characters");
    }
    const std::string reading = katakana_reading(drop_invalid_utf8(reading_text));
    if (!reading.empty() && !is_kana_only(reading)) {
        throw InvalidGlossaryTerm("the reading '" + reading + "' is not written in kana");
    }
    if (utf8_length(reading) > MAX_TERM_CHARS * 4) throw InvalidGlossaryTerm("the reading is too long");
    const std::string scope = scope_of(project);
    connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        // Adding a known term again replaces just its reading, even with an empty one; its id and
        // uses stay, and with them its rank in terms_for.
        SQLite::Statement upsert(db,
                                 "INSERT INTO glossary_terms (term, reading, project) VALUES (?, ?, ?) "
                                 "ON CONFLICT(term, project) DO UPDATE SET reading = excluded.reading");
        upsert.bind(1, term);
        upsert.bind(2, reading);
        upsert.bind(3, scope);
        upsert.exec();
        transaction.commit();
    });
}

bool Glossary::remove(const std::string& term, const std::optional<std::string>& project) {
    const std::string scope = scope_of(project);
    return connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement remove(db, "DELETE FROM glossary_terms WHERE term = ? AND project = ?");
        remove.bind(1, std::string(strip(term)));
        remove.bind(2, scope);
        const int removed = remove.exec();
        transaction.commit();
        return removed > 0;
    });
}

std::vector<GlossaryTerm> Glossary::list() const {
    return connection_.run([](SQLite::Database& db) {
        std::vector<GlossaryTerm> terms;
        SQLite::Statement rows(db, "SELECT term, reading, project, uses FROM glossary_terms ORDER BY project, term");
        while (rows.executeStep()) terms.push_back(read_row(rows));
        return terms;
    });
}

std::vector<GlossaryTerm> Glossary::terms_for(const std::string& project) const {
    const std::string scope(strip(project));
    return connection_.run([&](SQLite::Database& db) {
        std::vector<GlossaryTerm> terms;
        // The expression project = '' is 0 for the project's own rows and 1 for common ones, so
        // its own come first. With a blank project both conditions match the common rows, which
        // still come once each.
        SQLite::Statement rows(db,
                               "SELECT term, reading, project, uses FROM glossary_terms WHERE project = ? OR project = '' "
                               "ORDER BY project = '', uses DESC, id DESC");
        rows.bind(1, scope);
        while (rows.executeStep()) terms.push_back(read_row(rows));
        return terms;
    });
}

// The first list to bring a term wins, with its reading. For projects A and B the order is A's own
// terms, the common ones, then what B adds, since each terms_for call brings the common list
// along.
std::vector<GlossaryTerm> Glossary::terms_for_projects(const std::vector<std::string>& projects) const {
    std::vector<GlossaryTerm> all;
    const auto add_unique = [&all](std::vector<GlossaryTerm> terms) {
        for (auto& term : terms) {
            const bool known = std::any_of(all.begin(), all.end(), [&](const auto& t) { return t.term == term.term; });
            if (!known) all.push_back(std::move(term));
        }
    };
    if (projects.empty()) add_unique(terms_for(""));
    for (const auto& project : projects) add_unique(terms_for(project));
    return all;
}

std::string glossary_listing(const std::vector<GlossaryTerm>& terms, size_t limit) {
    std::string text;
    size_t count = 0;
    for (const auto& term : terms) {
        if (count++ == limit) break;
        if (!text.empty()) text += "、";
        text += term.term;
        if (!term.reading.empty()) text += "（" + term.reading + "）";
    }
    return text;
}

std::vector<std::string> glossary_spellings(const std::string& text, const std::vector<GlossaryTerm>& terms) {
    std::vector<std::string> spellings;
    const auto add = [&spellings](const std::string& spelling) {
        if (!spelling.empty() && std::find(spellings.begin(), spellings.end(), spelling) == spellings.end()) {
            spellings.push_back(spelling);
        }
    };
    // Quoted phrases are left out: they are looked for in their own spelling only.
    std::string unquoted;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            // A blank stands in for the quote so that the words on either side do not run
            // together. An opening quote without a partner drops the rest of the text.
            unquoted += ' ';
        } else if (!quoted) {
            unquoted += c;
        }
    }
    const std::string folded = fold_case(unquoted);
    const std::string as_katakana = katakana_reading(unquoted);
    for (const auto& term : terms) {
        std::string reading = term.reading;
        if (reading.empty()) reading = JapaneseReader::instance().reading_of(term.term).value_or("");
        reading = katakana_reading(reading);
        // An empty reading has to be skipped: find would report it in any text and so add the term
        // to every search.
        if (reading.empty() || reading == katakana_reading(term.term)) continue;  // written as it is read
        if (folded.find(fold_case(term.term)) != std::string::npos) add(reading);
        // For とうわせいき typed against 東和精機 / トウワセイキ, the katakana form of the text holds the reading,
        // so the term is added, then the reading too, as the folded text has it only in hiragana.
        if (as_katakana.find(reading) != std::string::npos) {
            add(term.term);
            // Typed in hiragana, the reading also finds where it is written in katakana.
            if (folded.find(fold_case(reading)) == std::string::npos) add(reading);
        }
    }
    return spellings;
}

void Glossary::record_uses(const std::string& project, const std::string& text) {
    if (text.empty()) return;
    const auto terms = terms_for(project);
    connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement count(db, "UPDATE glossary_terms SET uses = uses + 1 WHERE term = ? AND project = ?");
        for (const auto& term : terms) {
            // Matched as written, without folding, and counted once per call however often it
            // occurs. A term in both the project's list and the common one raises both rows.
            if (text.find(term.term) == std::string::npos) continue;
            count.bind(1, term.term);
            count.bind(2, term.project.value_or(""));
            count.exec();
            // Without the reset, binding the next term to the statement just run would fail.
            count.reset();
        }
        transaction.commit();
    });
}

}  // namespace kesmira::store
