#pragma once
// Opens SQLite connections with the store's fixed settings. A file database gets a fresh
// connection per operation (so threads never share one); ":memory:" gets one private shared-cache
// database kept open for the object's lifetime. Thread-safe.
//
// Several processes share a file database (the window, `kesmira record`, `kesmira update`, a
// rebuild): it is kept in WAL mode, so readers never wait for a writer, and every writing
// transaction begins IMMEDIATE, so a writer waits for the write lock up front (within the busy
// timeout) instead of failing when a read turns into a write. A new file keeps its free pages in
// a list that `release_free_pages` hands back to the file system.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kesmira::store {

class DatabaseConnection {
public:
    // timeout_s: how long a writer waits for another one's transaction; longer than the longest
    // transaction the store makes while others write (a rebuild step takes about 0.1 s).
    explicit DatabaseConnection(const std::string& db_path, double timeout_s = DEFAULT_BUSY_TIMEOUT_S);
    static constexpr double DEFAULT_BUSY_TIMEOUT_S = 30.0;
    ~DatabaseConnection();
    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    const std::string& db_path() const { return db_path_; }
    bool in_memory() const { return keep_alive_ != nullptr; }

    // Runs `work` with one connection ("PRAGMA foreign_keys = ON" already set). An exception is
    // logged and passed on; `work` uses SQLite::Transaction (IMMEDIATE when it writes) so
    // uncommitted changes roll back. When the database stays busy past the timeout, `work` runs
    // again (a few times) on a new connection: it must be one transaction, or only read.
    // In the in-memory mode operations are serialised, so transactions never interleave on the
    // shared connection.
    template <typename Work>
    auto run(Work&& work) -> decltype(work(std::declval<SQLite::Database&>())) {
        for (int attempt = 1;; ++attempt) {
            try {
                Lease lease = acquire();
                return work(*lease.db);
            } catch (const SQLite::Exception& e) {
                if (attempt < BUSY_ATTEMPTS && is_busy(e)) {
                    log_retry(e, attempt);
                    continue;
                }
                log_failure(e);
                throw;
            } catch (const std::exception& e) {
                log_failure(e);
                throw;
            }
        }
    }

    // Hands the free pages of the file back to the file system, in steps that each hold the write
    // lock briefly (other writers go on between them). A store made before free pages were kept
    // in a list is rewritten once (VACUUM). Returns the bytes given back.
    std::int64_t release_free_pages();

    // Whether the error is another connection holding the database longer than the timeout.
    static bool is_busy(const SQLite::Exception& e);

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
    static void log_retry(const std::exception& e, int attempt);
    void prepare_file(SQLite::Database& db);
    static constexpr int BUSY_ATTEMPTS = 4;

    std::string db_path_;
    int timeout_ms_;
    std::unique_ptr<SQLite::Database> keep_alive_;
    std::mutex memory_mutex_;
    std::once_flag file_prepared_;
};

}  // namespace kesmira::store
