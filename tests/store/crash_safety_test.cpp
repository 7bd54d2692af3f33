// A process killed at any moment leaves a sound database holding every committed meeting.
#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "store/history_manager.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

// The writer that the kill test starts and kills: adds meetings, sets minutes and deletes, and
// journals each step. A deletion is journaled before it happens (it may or may not have taken
// effect when the writer dies), a new meeting after its commit.
namespace {

int crash_writer(const std::string& folder) {
    store::HistoryManager history((fs::path(folder) / "history.db").string());
    const int journal = ::open((fs::path(folder) / "committed.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (journal < 0) return 1;
    auto note = [&](const std::string& line) { return ::write(journal, line.data(), line.size()) >= 0; };
    const std::string body(8000, 'k');
    for (int i = 0;; ++i) {
        const auto id = history.add_meeting({.title = "会議 " + std::to_string(i),
                                             .transcript = body + " 議事録 " + std::to_string(i),
                                             .project_name = "Crash"});
        if (!note(std::to_string(id) + "\n")) return 1;
        if (i % 3 == 0) history.update_minutes(id, "minutes " + std::to_string(i), "model");
        if (i % 7 == 0 && id > 1) {
            if (!note("-" + std::to_string(id - 1) + "\n")) return 1;
            history.delete_meeting(id - 1);
        }
    }
}
const test::HelperRegistration crash_writer_helper("crash-writer", crash_writer);

}  // namespace

TEST(MeetingStoreCrash, KilledWritersLeaveASoundDatabaseWithEveryCommittedMeeting) {
    test::TempDir dir;
    const auto journal = dir / "committed.txt";
    std::mt19937 random(2024);
    for (int round = 0; round < 8; ++round) {
        const std::string journal_before = test::read_file(journal);
        const size_t lines_before = std::count(journal_before.begin(), journal_before.end(), '\n');
        const pid_t child = test::start_helper("crash-writer", dir.path().string());
        ASSERT_GT(child, 0);
        // Let it commit a few meetings, then kill it at a random moment.
        ASSERT_TRUE(test::wait_until([&] {
            const auto text = test::read_file(journal);
            return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines_before + 3;
        }, std::chrono::seconds(60)));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

        SQLite::Database db((dir / "history.db").string(), SQLite::OPEN_READWRITE);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok") << "round " << round;
        db.exec("INSERT INTO meetings_fts(meetings_fts) VALUES('integrity-check')");  // throws if out of step
        EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM meetings").getInt64(),
                  db.execAndGet("SELECT COUNT(*) FROM meetings_fts").getInt64());

        std::set<std::int64_t> stored;
        SQLite::Statement ids(db, "SELECT id FROM meetings");
        while (ids.executeStep()) stored.insert(ids.getColumn(0).getInt64());
        std::set<std::int64_t> deleted;
        std::istringstream lines(test::read_file(journal));
        std::vector<std::int64_t> committed;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("-")) deleted.insert(std::stoll(line.substr(1)));
            else committed.push_back(std::stoll(line));
        }
        for (const auto id : committed) {
            if (deleted.count(id) == 0) {
                EXPECT_EQ(stored.count(id), 1u) << "committed meeting " << id << " is gone";
            }
        }
    }
}
