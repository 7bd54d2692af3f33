/*
 * Hands out SQLite connections to `run`, in one of two modes fixed by the path at construction.
 * For a file path `acquire` opens a new connection, which the Lease's destructor closes. For
 * ":memory:" the constructor opens a single connection, and each lease borrows it while holding
 * the mutex.
 */
#include "store/database_connection.h"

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
        // The lock leaves with the lease, so it is held until the work has returned.
        lease.memory_lock = std::unique_lock(memory_mutex_);
        lease.db = keep_alive_.get();
    } else {
        lease.owned = std::make_unique<SQLite::Database>(db_path_, OPEN_FLAGS, timeout_ms_);
        lease.db = lease.owned.get();
        lease.file = true;
    }
    // SQLite keeps this setting per connection, so a new one needs it again.
    lease.db->exec("PRAGMA foreign_keys = ON");
    return lease;
}

void DatabaseConnection::log_failure(const std::exception& e) {
    KLOG_ERROR("DatabaseConnection: Error during database operation: {}", e.what());
}

}  // namespace kesmira::store
