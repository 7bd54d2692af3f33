#include "store/database_connection.h"

#include <sqlite3.h>

#include "core/logging.h"
#include "core/text.h"

namespace kesmira::store {
namespace {

// 32 lower-case hex digits of a random (version 4) UUID.
std::string random_uuid_hex() {
    std::string hex = random_hex(16);
    hex[12] = '4';                                   // version 4
    // Keeps two bits of the digit to pick one of four: 'e' is 14, 14 & 3 is 2, giving 'a'.
    hex[16] = "89ab"[std::stoi(hex.substr(16, 1), nullptr, 16) & 0x3];  // the variant bits
    return hex;
}

const int OPEN_FLAGS = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX;

}  // namespace

DatabaseConnection::DatabaseConnection(const std::string& db_path, double timeout_s)
    : db_path_(db_path), timeout_ms_(static_cast<int>(timeout_s * 1000.0)) {
    KLOG_INFO("DatabaseConnection: Initializing with path: {}", db_path);
    if (db_path == ":memory:") {
        const std::string id = random_uuid_hex();
        // Shared-cache memory databases are found by name within the process, so the random id
        // keeps two objects apart.
        db_path_ = "file:memdb_" + id + "?mode=memory&cache=shared";
        keep_alive_ = std::make_unique<SQLite::Database>(db_path_, OPEN_FLAGS | SQLite::OPEN_URI, timeout_ms_);
        KLOG_INFO("DatabaseConnection: In-memory database initialized ({}).", id);
    } else {
        const std::filesystem::path path(db_path);
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        KLOG_INFO("DatabaseConnection: Initializing persistent DB at {}", db_path);
    }
}

DatabaseConnection::~DatabaseConnection() {
    if (keep_alive_) {
        keep_alive_.reset();
        KLOG_INFO("DatabaseConnection: In-memory connection closed.");
    }
}

DatabaseConnection::Lease::~Lease() {
    if (file && owned) {
        owned.reset();
        KLOG_DEBUG("DatabaseConnection: Connection closed.");
    }
}

DatabaseConnection::Lease DatabaseConnection::acquire() {
    Lease lease;
    if (keep_alive_) {
        lease.memory_lock = std::unique_lock(memory_mutex_);
        lease.db = keep_alive_.get();
    } else {
        lease.owned = std::make_unique<SQLite::Database>(db_path_, OPEN_FLAGS, timeout_ms_);
        lease.db = lease.owned.get();
        lease.file = true;
        std::call_once(file_prepared_, [&] { prepare_file(*lease.db); });
    }
    lease.db->exec("PRAGMA foreign_keys = ON");
    return lease;
}

// The journal mode is kept in the file, so this matters once per store; a store that cannot be
// switched (another program holds it exclusively, a read-only medium) still works in its old mode.
void DatabaseConnection::prepare_file(SQLite::Database& db) {
    try {
        // Only a file without tables can choose how it keeps free pages without being rewritten.
        if (db.execAndGet("PRAGMA page_count").getInt64() == 0) db.exec("PRAGMA auto_vacuum = INCREMENTAL");
        const std::string mode = db.execAndGet("PRAGMA journal_mode = WAL").getString();
        if (mode != "wal") KLOG_WARNING("DatabaseConnection: The store stays in journal mode {}.", mode);
    } catch (const std::exception& e) {
        KLOG_WARNING("DatabaseConnection: The store could not be switched to WAL mode: {}", e.what());
    }
}

std::int64_t DatabaseConnection::release_free_pages() {
    if (in_memory()) return 0;
    return run([](SQLite::Database& db) -> std::int64_t {
        const std::int64_t page_size = db.execAndGet("PRAGMA page_size").getInt64();
        auto free_pages = [&db] { return db.execAndGet("PRAGMA freelist_count").getInt64(); };
        const std::int64_t before = free_pages();
        if (before == 0) return 0;
        if (db.execAndGet("PRAGMA auto_vacuum").getInt() != 2) {
            // Rewritten once; from then on the file keeps the list and gives pages back in steps.
            KLOG_INFO("DatabaseConnection: Compacting the store ({} free pages).", before);
            db.exec("PRAGMA auto_vacuum = INCREMENTAL");
            db.exec("VACUUM");
        } else {
            // A step of 8 MB at 4 KiB pages holds the write lock for a few milliseconds.
            for (std::int64_t left = before, last = -1; left > 0 && left != last; last = left, left = free_pages()) {
                db.exec("PRAGMA incremental_vacuum(2048)");
            }
        }
        // The pages leave the file only when the log is written back into it.
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        return (before - free_pages()) * page_size;
    });
}

bool DatabaseConnection::is_busy(const SQLite::Exception& e) {
    const int code = e.getErrorCode() & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

void DatabaseConnection::log_retry(const std::exception& e, int attempt) {
    KLOG_WARNING("DatabaseConnection: The store is busy ({}); trying again (attempt {} of {}).", e.what(), attempt + 1,
                 BUSY_ATTEMPTS);
}

void DatabaseConnection::log_failure(const std::exception& e) {
    KLOG_ERROR("DatabaseConnection: Error during database operation: {}", e.what());
}

}  // namespace kesmira::store
