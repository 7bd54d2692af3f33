#pragma once
// Turns a database written by this version into what the previous version left: the trigram
// index holding the text as written, the two-character index without its variants column, and
// that version's stamp. The previous version's tokens are bigram_index_text's, which did not
// change.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <filesystem>

#include "core/search_text.h"

namespace kesmira::test {

inline void make_previous_index_layout(const std::filesystem::path& db_path) {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    db.exec("DROP TABLE meetings_fts");
    db.exec("DROP TABLE meetings_bigram");
    db.exec(
        "CREATE VIRTUAL TABLE meetings_fts USING fts5(title, transcript, minutes, project_name, category, "
        "minutes_model, source_type, tokenize='trigram')");
    db.exec(
        "INSERT INTO meetings_fts (rowid, title, transcript, minutes, project_name, category, minutes_model, "
        "source_type) SELECT id, title, transcript, minutes, project_name, category, minutes_model, source_type "
        "FROM meetings");
    db.exec(
        "CREATE VIRTUAL TABLE meetings_bigram USING fts5(title, transcript, minutes, project_name, category, "
        "content='', tokenize='unicode61 remove_diacritics 0')");
    SQLite::Statement rows(db, "SELECT id, title, transcript, minutes, project_name, category FROM meetings");
    SQLite::Statement insert(db,
                             "INSERT INTO meetings_bigram (rowid, title, transcript, minutes, project_name, "
                             "category) VALUES (?, ?, ?, ?, ?, ?)");
    while (rows.executeStep()) {
        insert.reset();
        insert.bind(1, rows.getColumn(0).getInt64());
        for (int i = 1; i <= 5; ++i) {
            insert.bind(i + 1, bigram_index_text(rows.getColumn(i).isNull() ? "" : rows.getColumn(i).getString()));
        }
        insert.exec();
    }
    db.exec("INSERT OR REPLACE INTO kesmira_meta (key, value) VALUES ('bigram_index', 'pairs-1/icu-72.1')");
    transaction.commit();
}

}  // namespace kesmira::test
