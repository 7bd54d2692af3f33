/*
 * Stores and reads back images tied to a moment in a meeting, each with a description and
 * recognised text. Each database method passes a lambda to `run` on the borrowed connection, which
 * must outlive this object, and works on the database it is given there. The table must exist
 * before rows are added, read or deleted, so init_db comes first on a new store. Writes use a
 * transaction that rolls back if an exception comes before the commit; the read uses none.
 */
#include "store/visual_context_repository.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

namespace kesmira::store {

VisualContextRepository::VisualContextRepository(DatabaseConnection& connection) : connection_(connection) {}

void VisualContextRepository::init_db() {
    connection_.run([](SQLite::Database& db) {
        // IMMEDIATE asks for the write lock at the start, so a competing writer shows up here and
        // not halfway through the work.
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        // An existing table is left as it is, so a column added to this text would not reach an
        // older store. SQLite carries out the cascade only when foreign keys are switched on for
        // the connection.
        db.exec(
            "CREATE TABLE IF NOT EXISTS visual_context ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, meeting_id INTEGER, timestamp REAL, image_path TEXT, "
            "description TEXT DEFAULT '', ocr_text TEXT DEFAULT '', "
            "FOREIGN KEY(meeting_id) REFERENCES meetings(id) ON DELETE CASCADE)");
        transaction.commit();
    });
}

std::int64_t VisualContextRepository::add(std::int64_t meeting_id, double timestamp, const std::string& image_path,
                                          const std::string& description, const std::string& ocr_text) {
    return connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement insert(db,
                                 "INSERT INTO visual_context (meeting_id, timestamp, image_path, description, ocr_text) "
                                 "VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, static_cast<std::int64_t>(meeting_id));
        insert.bind(2, timestamp);
        insert.bind(3, image_path);
        insert.bind(4, description);
        insert.bind(5, ocr_text);
        insert.exec();
        // The primary key is SQLite's rowid, so this is the new row's id. It is kept per
        // connection and must be read before another insert runs on it.
        const std::int64_t id = db.getLastInsertRowid();
        transaction.commit();
        return id;
    });
}

std::vector<VisualContextRecord> VisualContextRepository::get_by_meeting(std::int64_t meeting_id) {
    return connection_.run([&](SQLite::Database& db) {
        // Two images at 12.5 s come back in the order they were added, because the id breaks the
        // tie.
        SQLite::Statement query(db, "SELECT * FROM visual_context WHERE meeting_id = ? ORDER BY timestamp ASC, id ASC");
        query.bind(1, static_cast<std::int64_t>(meeting_id));
        std::vector<VisualContextRecord> rows;
        while (query.executeStep()) {
            // Columns are read by name, so their order in the table does not matter. A NULL reads
            // as 0 or as empty text.
            VisualContextRecord r;
            r.id = query.getColumn("id").getInt64();
            r.meeting_id = query.getColumn("meeting_id").getInt64();
            r.timestamp = query.getColumn("timestamp").getDouble();
            r.image_path = query.getColumn("image_path").getString();
            r.description = query.getColumn("description").getString();
            r.ocr_text = query.getColumn("ocr_text").getString();
            rows.push_back(std::move(r));
        }
        return rows;
    });
}

// A meeting without rows is no error. Only the rows go; the files named in image_path are not
// touched.
void VisualContextRepository::delete_by_meeting(std::int64_t meeting_id) {
    connection_.run([&](SQLite::Database& db) {
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement remove(db, "DELETE FROM visual_context WHERE meeting_id = ?");
        remove.bind(1, static_cast<std::int64_t>(meeting_id));
        remove.exec();
        transaction.commit();
    });
}

}  // namespace kesmira::store
