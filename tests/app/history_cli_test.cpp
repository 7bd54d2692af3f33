// The history commands as a user runs them.
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <atomic>
#include <ctime>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/text.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "store/history_manager.h"
#include "support/previous_index_layout.h"
#include "support/office_fixtures.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary home. The store opened in the test and the program started by
// run() use the same database under it, so what one writes the other can read.
class HistoryCli : public ::testing::Test {
protected:
    platform::ProcessResult run(std::vector<std::string> args) { return test::run_kesmira(dir.path(), std::move(args)); }
    // The store opens on first use and stays open until history is reset. A reference taken before
    // a reset dangles afterwards, so a test that replaces the database file must call store()
    // again.
    store::HistoryManager& store() {
        if (!history) history = std::make_unique<store::HistoryManager>((dir / "roaming/Kesmira/history.db").string());
        return *history;
    }
    // Declared before history, so it is destroyed after it: the database connection closes before
    // the temporary folder goes.
    test::TempDir dir;
    std::unique_ptr<store::HistoryManager> history;
};

}  // namespace

TEST_F(HistoryCli, ListSearchShowDeleteProjectsStats) {
    // The transcript has 14 characters and one segment with the stored speaker number 1. The
    // checks on stats and show below depend on both.
    const auto a = store().add_meeting({.title = "予算会議",
                                        .transcript = "来期の予算を議事録にまとめた",
                                        .project_name = "Alpha",
                                        .category = "Minutes",
                                        .transcript_segments = std::vector<Segment>{{0, 2.5, "来期の予算", 1}}});
    store().add_visual_context(a, 3.0, "/records/a.jpg");
    const auto b = store().add_meeting({.title = "Design", .transcript = "release plan", .project_name = "Beta"});

    auto list = run({"list", "--json"});
    ASSERT_EQ(list.exit_code, 0) << list.stderr_text;
    auto records = nlohmann::json::parse(list.stdout_text);
    ASSERT_EQ(records.size(), 2u);
    // The record added last comes first.
    EXPECT_EQ(records[0]["id"], b);

    auto human = run({"list", "--limit", "1"});
    EXPECT_EQ(std::count(human.stdout_text.begin(), human.stdout_text.end(), '\n'), 2);  // the header and one row
    EXPECT_NE(human.stdout_text.find("Design"), std::string::npos);

    auto search = run({"search", "議事録", "--json"});
    ASSERT_EQ(search.exit_code, 0) << search.stderr_text;
    EXPECT_EQ(nlohmann::json::parse(search.stdout_text)[0]["id"], a);
    // "plan" does match the record in Beta, so the empty result shows that the project filter is
    // applied. The output is still a valid JSON array.
    auto filtered = run({"search", "plan", "--project", "Alpha", "--json"});
    EXPECT_TRUE(nlohmann::json::parse(filtered.stdout_text).empty());

    // What Japanese users type most: words of two characters.
    auto short_word = run({"search", "議事", "--json"});
    ASSERT_EQ(short_word.exit_code, 0) << short_word.stderr_text;
    EXPECT_EQ(nlohmann::json::parse(short_word.stdout_text)[0]["id"], a);

    // These texts hold only punctuation, so nothing is left to search for. The "--" makes sure
    // that "- -" reaches the query parser instead of being taken for an option.
    for (const std::string bad : {"!", "(", "- -"}) {
        auto invalid = run({"search", "--", bad});
        EXPECT_EQ(invalid.exit_code, 2) << bad;
        EXPECT_TRUE(invalid.stderr_text.starts_with("kesmira: invalid search query: the search text holds no word"))
            << invalid.stderr_text;
        EXPECT_NE(invalid.stderr_text.find("e.g. 予算"), std::string::npos);
    }
    // U+3000 is the full-width space of Japanese input and counts as blank like the ASCII one. A
    // blank search is refused with a pointer to the list command.
    for (const std::string blank : {"", " ", "\u3000"}) {
        auto empty = run({"search", blank});
        EXPECT_EQ(empty.exit_code, 2) << blank;
        EXPECT_NE(empty.stderr_text.find("kesmira list"), std::string::npos) << empty.stderr_text;
    }
    // A text that begins with '-' after "--" is the query, not an option.
    auto dashed = run({"search", "--json", "--", "-議事録"});
    EXPECT_EQ(dashed.exit_code, 0) << dashed.stderr_text;
    // Without "--" it reads as an option, and the message says what to type.
    auto undashed = run({"search", "-x"});
    EXPECT_EQ(undashed.exit_code, 2);
    EXPECT_NE(undashed.stderr_text.find("put -- before it: kesmira search -- -x"), std::string::npos) << undashed.stderr_text;

    auto show = run({"show", std::to_string(a), "--json"});
    ASSERT_EQ(show.exit_code, 0) << show.stderr_text;
    const auto shown = nlohmann::json::parse(show.stdout_text);
    // JSON keeps the stored speaker number, which counts from zero. The text output below adds
    // one, so speaker 1 prints as 話者 2.
    EXPECT_EQ(shown["transcript_segments"][0]["speaker"], 1);
    EXPECT_EQ(shown["visual_context"][0]["image_path"], "/records/a.jpg");
    auto show_text = run({"show", std::to_string(a)});
    EXPECT_NE(show_text.stdout_text.find("[00:00.00 - 00:02.50] 話者 2: 来期の予算"), std::string::npos)
        << show_text.stdout_text;

    auto projects = run({"projects"});
    EXPECT_EQ(projects.stdout_text, "Alpha\nBeta\n");
    auto stats = run({"stats"});
    // Characters are counted, not bytes: 14 for the Japanese transcript plus 12 for "release plan"
    // gives 26. In UTF-8 bytes the first alone would be 42.
    EXPECT_NE(stats.stdout_text.find("total_chars=26\n"), std::string::npos) << stats.stdout_text;

    EXPECT_EQ(run({"delete", std::to_string(b)}).exit_code, 0);
    auto missing = run({"delete", std::to_string(b)});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.stderr_text.find("no record with ID"), std::string::npos);
    // A well-formed ID without a record exits with 1, while an argument that is not a number is a
    // usage error and exits with 2.
    EXPECT_EQ(run({"show", "99999"}).exit_code, 1);
    EXPECT_EQ(run({"show", "abc"}).exit_code, 2);
}

TEST_F(HistoryCli, KnowledgeSyncUsesTheGivenOrConfiguredFolder) {
    test::write_file(dir / "notes/a.md", "alpha");
    test::write_file(dir / "notes/b.txt", "beta");
    auto first = run({"knowledge", "sync", (dir / "notes").string()});
    ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
    EXPECT_EQ(first.stdout_text, "processed=2\nrecord_change=+2\n");

    // Another folder's sync adds its own files and leaves these alone.
    test::write_file(dir / "other/c.md", "gamma");
    auto other = run({"knowledge", "sync", (dir / "other").string()});
    EXPECT_EQ(other.stdout_text, "processed=1\nrecord_change=+1\n") << other.stderr_text;

    // With neither a folder argument nor a saved setting this is a usage error, and the message
    // must name the setting to fill in.
    auto unconfigured = run({"knowledge", "sync"});
    EXPECT_EQ(unconfigured.exit_code, 2);
    EXPECT_NE(unconfigured.stderr_text.find("knowledge_dir"), std::string::npos);

    ASSERT_EQ(run({"config", "set", "knowledge_dir", (dir / "notes").string()}).exit_code, 0);
    fs::remove(dir / "notes/b.txt");
    auto second = run({"knowledge", "sync"});
    // a.md is unchanged and so not processed again, and b.txt is gone, which gives -1. The record
    // of c.md, from the other folder, must not count as removed, or the change would be -2.
    EXPECT_EQ(second.stdout_text, "processed=0\nrecord_change=-1\n");
    EXPECT_EQ(run({"knowledge", "sync", (dir / "nowhere").string()}).exit_code, 1);

    // A file whose every read fails: the rest is indexed, the command says which one was not.
    fs::create_symlink("/proc/self/mem", dir / "notes/unreadable.md");
    test::write_file(dir / "notes/d.md", "delta");
    auto partial = run({"knowledge", "sync"});
    EXPECT_EQ(partial.exit_code, 1);
    // The two processed files are d.md and the link. Only d.md adds a record, and the failure
    // turns the exit code to 1 without undoing that work.
    EXPECT_EQ(partial.stdout_text, "processed=2\nrecord_change=+1\n");
    // The reason given is where the link points, not a read error.
    EXPECT_NE(partial.stderr_text.find("unreadable.md could not be indexed: it is a link to a file outside the knowledge folder"),
              std::string::npos) << partial.stderr_text;

    // Office files are read too; one that cannot be indexed gets its own line, saying why.
    test::write_file(dir / "notes/規則.pdf", test::pdf_bytes({std::vector<std::string>{"第1条"}}));
    // Each list entry makes one page, and nullopt makes a page without text, as a scan would have.
    // This is the "1 page" in the message below.
    test::write_file(dir / "notes/スキャン.pdf", test::pdf_bytes({std::nullopt}));
    auto office = run({"knowledge", "sync"});
    EXPECT_EQ(office.exit_code, 1);
    // The link failed before and is tried again, so it counts along with the two PDFs: three
    // processed. Only 規則.pdf yields a record.
    EXPECT_EQ(office.stdout_text, "processed=3\nrecord_change=+1\n");
    EXPECT_NE(office.stderr_text.find("スキャン.pdf could not be indexed: it has no text layer (a scanned image?); OCR it to "
                                      "index it (1 page, no text layer)\n"),
              std::string::npos) << office.stderr_text;
}

TEST_F(HistoryCli, PeopleReadLocalTimeScriptsGetTheStoredUtc) {
    const auto id = store().add_meeting({.title = "朝会", .transcript = "本日の予定"});
    const std::string utc = store().get_meeting(id)->timestamp;
    std::tm parsed{};
    ASSERT_NE(::strptime(utc.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
    // timegm reads the fields as UTC whatever zone the test machine is in. Adding the nine hours
    // in seconds lets the date carry: 20:00 UTC becomes 05:00 on the next day.
    const std::time_t tokyo_seconds = ::timegm(&parsed) + 9 * 3600;
    std::tm tokyo{};
    ::gmtime_r(&tokyo_seconds, &tokyo);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tokyo);

    // In a POSIX TZ string the sign is reversed, so "JST-9" means nine hours ahead of UTC. It is
    // set for the started program only, and the test process keeps its own zone.
    auto listed = test::run_kesmira(dir.path(), {"list"}, {{"TZ", "JST-9"}});
    ASSERT_EQ(listed.exit_code, 0) << listed.stderr_text;
    EXPECT_NE(listed.stdout_text.find(expected), std::string::npos) << listed.stdout_text << " / " << expected;
    auto shown = test::run_kesmira(dir.path(), {"show", std::to_string(id)}, {{"TZ", "JST-9"}});
    EXPECT_NE(shown.stdout_text.find(std::string("Date:      ") + expected + "\n"), std::string::npos) << shown.stdout_text;
    auto json = test::run_kesmira(dir.path(), {"list", "--json"}, {{"TZ", "JST-9"}});
    // Scripts get the stored UTC string unchanged, even with TZ set.
    EXPECT_EQ(nlohmann::json::parse(json.stdout_text)[0]["timestamp"], utc);
}

TEST_F(HistoryCli, StoredTextNeverDrivesTheTerminal) {
    // Holds a window-title sequence, a colour sequence and U+009B, the one-character form of ESC
    // [. The literal is split before "2J" because a hex escape takes every hex digit that follows
    // and would otherwise swallow the 2.
    const std::string hostile = "\x1b]0;owned\x07\x1b[31m赤\xc2\x9b" "2J";
    const auto id = store().add_meeting({.title = "題" + hostile,
                                         .transcript = "本文" + hostile + "\n二行目",
                                         .project_name = "案件" + hostile,
                                         .category = "分類" + hostile,
                                         .transcript_segments = std::vector<Segment>{{0, 1, "発言" + hostile, 0}}});
    store().update_minutes(id, "# 議事録" + hostile);
    // A knowledge file's header reaches the store as well.
    test::write_file(dir / "notes/n.md", "---\ntitle: 文書\x1b[2J\nproject: 資料\x1b]0;x\x07\n---\n本文");
    ASSERT_EQ(run({"knowledge", "sync", (dir / "notes").string()}).exit_code, 0);

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list"}, {"search", "本文"}, {"show", std::to_string(id)}, {"projects"}}) {
        const auto result = run(args);
        ASSERT_EQ(result.exit_code, 0) << args[0] << ": " << result.stderr_text;
        for (const char control : {'\x1b', '\x07'}) {
            EXPECT_EQ(result.stdout_text.find(control), std::string::npos) << args[0] << ": " << result.stdout_text;
        }
        // The two bytes are looked for together because 0x9b alone is also a legal part of
        // ordinary characters, such as 曜 (E6 9B 9C).
        EXPECT_EQ(result.stdout_text.find("\xc2\x9b"), std::string::npos) << args[0];
        // Only the control characters go, and the printable remainder of a sequence stays as plain
        // text. Requiring 赤 also keeps an empty output from passing.
        EXPECT_NE(result.stdout_text.find(args[0] == "projects" ? "案件]0;owned[31m赤2J" : "赤"), std::string::npos)
            << args[0] << ": " << result.stdout_text;
    }
}

TEST_F(HistoryCli, ListHasAHeaderAndColumnsThatLineUpInJapanese) {
    store().add_meeting({.title = "Weekly", .transcript = "x", .project_name = "Alpha", .category = "Minutes"});
    store().add_meeting({.title = "週次定例", .transcript = "x", .project_name = "営業部の定例会議", .category = "議事録"});
    // This project name contains the title 長い itself, which matters for how the title is located
    // below.
    store().add_meeting({.title = "長い", .transcript = "x", .project_name = "とても長いプロジェクトの名前です", .category = "c"});
    const auto listed = run({"list"});
    ASSERT_EQ(listed.exit_code, 0) << listed.stderr_text;
    std::vector<std::string> lines;
    std::istringstream in(listed.stdout_text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The header and three records, newest first.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find("PROJECT"), std::string::npos);
    // The title column begins at the same display column on every line.
    auto title_column = [](const std::string& line, const std::string& title) {
        // Searching from the end is needed: in the row for 長い the project column holds the same
        // word, and a forward search would stop there. Display width is compared because a
        // Japanese character takes three bytes but two columns.
        return display_width(line.substr(0, line.rfind(title)));  // the title ends the line
    };
    const size_t column = title_column(lines[0], "TITLE");
    EXPECT_EQ(title_column(lines[1], "長い"), column) << listed.stdout_text;
    EXPECT_EQ(title_column(lines[2], "週次定例"), column) << listed.stdout_text;
    EXPECT_EQ(title_column(lines[3], "Weekly"), column) << listed.stdout_text;
    EXPECT_NE(lines[1].find("とても長いプロ…"), std::string::npos) << lines[1];  // cut to its column
}

TEST_F(HistoryCli, SearchNotesAnUnfinishedIndexRebuildAndReindexFinishesIt) {
    const auto id = store().add_meeting({.title = "受付", .transcript = "申し込みの締め切りは金曜です"});
    // Closes the test's own connection before the database is rewritten in the previous layout.
    history.reset();
    test::make_previous_index_layout(dir / "roaming/Kesmira/history.db");

    // The previous index answers in the spelling it holds, and the user learns why variants wait.
    auto before = run({"search", "申込", "--json"});
    // An unfinished rebuild does not make a search fail. The notice goes to standard error, so
    // standard output still parses as JSON.
    ASSERT_EQ(before.exit_code, 0) << before.stderr_text;
    // The record spells the word 申し込み. The previous index does not match it to the variant 申込, but
    // after reindex the same query finds it.
    EXPECT_TRUE(nlohmann::json::parse(before.stdout_text).empty());
    EXPECT_NE(before.stderr_text.find("the search index is being rebuilt (0 of 1 records)"), std::string::npos)
        << before.stderr_text;

    auto reindex = run({"reindex"});
    ASSERT_EQ(reindex.exit_code, 0) << reindex.stderr_text;
    EXPECT_NE(reindex.stdout_text.find("records=1\nrebuilt=1\n"), std::string::npos) << reindex.stdout_text;

    auto after = run({"search", "申込", "--json"});
    ASSERT_EQ(after.exit_code, 0) << after.stderr_text;
    EXPECT_EQ(nlohmann::json::parse(after.stdout_text)[0]["id"], id);
    EXPECT_EQ(after.stderr_text.find("being rebuilt"), std::string::npos);
    // A second run finds the index current and rebuilds nothing.
    EXPECT_EQ(run({"reindex"}).stdout_text, "records=1\nrebuilt=0\n");
}

namespace {

// A store of `count` meetings of about `chars` characters in the previous index layout, so that
// `kesmira reindex` has a rebuild to do that lasts a while.
void make_store_to_rebuild(const fs::path& db_path, int count, size_t chars) {
    { store::HistoryManager create(db_path.string()); }
    {
        // The manager opened above has created the schema and is closed again. Writing the rows
        // directly in one transaction avoids a commit for each.
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(db);
        SQLite::Statement insert(db, "INSERT INTO meetings (title, transcript, project_name, source_type) "
                                     "VALUES (?, ?, 'その他', 'meeting')");
        const std::vector<std::string> words = {"予算", "申し込み", "プリンター", "議事録", "確認", "来期の", "担当"};
        for (int i = 0; i < count; ++i) {
            std::string text;
            // The step of 3 shares no factor with the 7 words, so any seven picks in a row use
            // every word once; for i = 0 the order is 0, 3, 6, 2, 5, 1, 4. Every text of 1000
            // characters therefore contains 申し込み, which the final search count needs.
            for (size_t n = 0; utf8_length(text) < chars; ++n) text += words[(static_cast<size_t>(i) + n * 3) % words.size()];
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
            insert.bind(1, "会議 " + std::to_string(i));
            insert.bind(2, text);
            insert.exec();
        }
        // Without this call the transaction's destructor would roll all rows back.
        transaction.commit();
    }
    test::make_previous_index_layout(db_path);
}

}  // namespace

// The window, a recording and the command line share the store: a rebuild in another process
// costs none of their writes, and a second rebuild started meanwhile waits its turn.
TEST_F(HistoryCli, ARebuildInAnotherProcessCostsNoFinalAndNoEdit) {
    const fs::path db_path = dir / "roaming/Kesmira/history.db";
    make_store_to_rebuild(db_path, 1000, 1000);
    for (const bool recording_marked : {true, false}) {
        SCOPED_TRACE(recording_marked ? "a recording holds the live-saving mark" : "no mark");
        if (!recording_marked) {
            // The second round needs an index that is not yet rebuilt. The old connection is
            // closed before its file is removed, and the manager reference is taken anew
            // afterwards.
            history.reset();
            fs::remove(db_path);
            make_store_to_rebuild(db_path, 1000, 1000);
        }
        auto& manager = store();
        // A running recording as another start sees it: its MP3 with the in-use mark beside it.
        const fs::path mp3 = dir / ("meeting " + std::to_string(recording_marked) + ".mp3");
        // In the first round the mark is named ".meeting 1.mp3.live". The object stays in scope
        // until the round ends, so the recording counts as running throughout.
        auto running = platform::FileInUseMark::create_new(mp3.parent_path() / ("." + mp3.filename().string() + ".live"));
        ASSERT_TRUE(running);
        const auto meeting = manager.add_meeting(
            {.title = "会議録音", .audio_path = mp3.string(), .project_name = "その他", .source_type = "recording"});
        const auto edited = manager.add_meeting({.title = "編集前", .transcript = "x"});
        // launch::async starts the rebuild at once. A deferred task would run only at get(), and
        // the wait below would time out.
        auto reindex = std::async(std::launch::async, [this] { return run({"reindex"}); });
        // Waits for the first rebuilt record, so that the writes below begin once the rebuild is
        // under way.
        ASSERT_TRUE(test::wait_until([&] { return manager.index_rebuild_progress().done > 0; }, std::chrono::seconds(60)));

        // A recording saving a final about every 0.1 s, each final on its own.
        std::atomic<bool> stop = false;
        std::atomic<int> saved = 0, failed = 0;
        std::thread recorder([&] {
            // Held inside the thread, so the mark lasts as long as the recorder runs and is
            // released when it returns.
            std::optional<platform::FileInUseMark> mark;
            if (recording_marked) mark = manager.mark_live_saving();
            // At least 20 finals are tried, even if the edits and the second reindex finish
            // sooner.
            for (int n = 0; !stop || n < 20; ++n) {
                try {
                    // The number n goes into both times and text: final 3 runs from 6.0 to 7.5 s
                    // and reads 発言3. The check at the end uses it to detect a lost or misplaced
                    // final.
                    if (manager.append_live_segments(meeting, {{n * 2.0, n * 2.0 + 1.5, "発言" + std::to_string(n)}}))
                        ++saved;
                } catch (const std::exception& e) {
                    // Exceptions are caught here because one that left the thread function would
                    // end the whole test program.
                    ++failed;
                    ADD_FAILURE() << "final " << n << ": " << e.what();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pace of speech
            }
        });
        std::vector<platform::ProcessResult> edits;
        // Each edit is a process of its own, run one after another, so the title must end as "編集
        // 5".
        for (int n = 0; n < 6; ++n) edits.push_back(run({"update", std::to_string(edited), "--title", "編集 " + std::to_string(n)}));
        auto second = run({"reindex"});
        stop = true;
        // Joining before the checks means that saved and failed no longer change.
        recorder.join();
        const auto first = reindex.get();

        EXPECT_EQ(first.exit_code, 0) << first.stderr_text;
        EXPECT_EQ(second.exit_code, 0) << second.stderr_text;
        for (const auto& edit : edits) EXPECT_EQ(edit.exit_code, 0) << edit.stderr_text;
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(manager.get_meeting(edited)->title, "編集 5");
        // Every final is there, in order, and found.
        const auto stored = manager.get_meeting(meeting);
        ASSERT_TRUE(stored && stored->segments) << saved.load() << " finals saved";
        ASSERT_EQ(stored->segments->size(), static_cast<size_t>(saved.load()));
        for (int n = 0; n < saved.load(); ++n) EXPECT_EQ((*stored->segments)[n].text, "発言" + std::to_string(n));
        EXPECT_TRUE(manager.index_rebuild_progress().finished);
        const auto found = manager.search_meetings("発言");
        // All finals belong to one record, so the search returns it once, however many segments
        // match.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found.front().id, meeting);
        // The limit of 5000 lies above the 1000 generated records, so it cannot hide a wrong
        // count. The recording and the edited record do not contain the word.
        EXPECT_EQ(manager.search_meetings("申し込み", 5000).size(), 1000u);
    }
}
