#pragma once
// Opens SQLite connections with the store's fixed settings. A file database gets a fresh
// connection per operation (so threads never share one); ":memory:" gets one private shared-cache
// database kept open for the object's lifetime. Thread-safe.
#include <SQLiteCpp/Database.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kesmira::store {

class DatabaseConnection {
public:
    explicit DatabaseConnection(const std::string& db_path, double timeout_s = 5.0);
    ~DatabaseConnection();
    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    const std::string& db_path() const { return db_path_; }
    bool in_memory() const { return keep_alive_ != nullptr; }

    // Runs `work` with one connection ("PRAGMA foreign_keys = ON" already set). An exception is
    // logged and passed on; `work` uses SQLite::Transaction so uncommitted changes roll back.
    // In the in-memory mode operations are serialised, so transactions never interleave on the
    // shared connection.
    template <typename Work>
    auto run(Work&& work) -> decltype(work(std::declval<SQLite::Database&>())) {
        try {
            Lease lease = acquire();
            return work(*lease.db);
        } catch (const std::exception& e) {
            log_failure(e);
            throw;
        }
    }

private:
    struct Lease {
        std::unique_ptr<SQLite::Database> owned;
        SQLite::Database* db = nullptr;
        std::unique_lock<std::mutex> memory_lock;
        bool file = false;
        Lease() = default;
        Lease(Lease&&) = default;
        ~Lease();
    };
    Lease acquire();
    static void log_failure(const std::exception& e);

    std::string db_path_;
    int timeout_ms_;
    std::unique_ptr<SQLite::Database> keep_alive_;
    std::mutex memory_mutex_;
};

}  // namespace kesmira::store
