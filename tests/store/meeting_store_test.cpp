#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <thread>

#include "core/logging.h"
#include "core/speaker_names.h"
#include "store/database_connection.h"
#include "store/history_manager.h"
#include "store/meeting_repository.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::store;
namespace fs = std::filesystem;

namespace {

class Store : public ::testing::Test {
protected:
    std::int64_t add(HistoryManager& h, const std::string& title, const std::string& transcript,
                     const std::string& project = "", const std::string& category = "") {
        return h.add_meeting({.title = title, .transcript = transcript, .project_name = project, .category = category});
    }
    // Keeps the order of the records, so comparing two of these lists checks ranking as well as
    // membership. Tests that care only about membership sort the result first.
    static std::vector<std::int64_t> ids(const std::vector<MeetingRecord>& records) {
        std::vector<std::int64_t> out;
        for (const auto& r : records) out.push_back(r.id);
        return out;
    }
    // Counts through a separate connection, which sees only what the manager has committed.
    // SQLiteCpp opens read-only by default, so the file must already exist. The where text is
    // appended as it stands and has to bring its own leading space.
    static std::int64_t fts_rows(const fs::path& db, const std::string& where = "") {
        SQLite::Database conn(db.string());
        return conn.execAndGet("SELECT COUNT(*) FROM meetings_fts" + where).getInt64();
    }

    // Must stay declared before db: members are initialised in declaration order, and db builds
    // its path from dir.
    test::TempDir dir;
    test::LogCapture log;
    fs::path db = dir / "history.db";
};

}  // namespace

TEST_F(Store, NewDatabaseHasTheFullSchemaAfterOneMigration) {
    HistoryManager h(db.string());
    SQLite::Database conn(db.string());
    std::vector<std::string> columns;
    SQLite::Statement info(conn, "PRAGMA table_info(meetings)");
    while (info.executeStep()) columns.push_back(info.getColumn("name").getString());
    EXPECT_EQ(columns.size(), 15u);
    EXPECT_EQ(columns.back(), "speaker_names");
    // Even a brand-new file logs this: creation also goes through the step that adds missing
    // columns.
    EXPECT_TRUE(log.has("MeetingRepository: Adding missing column: file_mtime"));
    // FTS5's own hidden columns do not appear in table_info, so the 7 counts declared columns
    // only.
    EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM pragma_table_info('meetings_fts')").getInt(), 7);
    EXPECT_TRUE(conn.tableExists("visual_context"));

    // A second start on an up-to-date database changes nothing and does not rebuild the index.
    log.clear();
    HistoryManager again(db.string());
    EXPECT_FALSE(log.has("Adding missing column"));
    EXPECT_FALSE(log.has("Syncing FTS5 virtual table."));
}

TEST_F(Store, OlderDatabaseGainsColumnsAndItsIndexIsRebuilt) {
    {
        // The flags are spelled out because the default open mode is read-only and would not
        // create the file. The enclosing block closes this connection before the manager opens the
        // database.
        SQLite::Database old(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // These are 11 columns. The four that migration adds, source_type, file_path, file_mtime
        // and speaker_names, bring the table to the 15 a new database has.
        old.exec("CREATE TABLE meetings (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp DATETIME DEFAULT "
                 "CURRENT_TIMESTAMP, title TEXT, transcript TEXT, minutes TEXT, audio_path TEXT, model_info TEXT, "
                 "project_name TEXT, category TEXT, minutes_model TEXT, transcript_segments TEXT)");
        old.exec("INSERT INTO meetings (title, transcript, minutes) VALUES ('古い会議', '予算の議事録について', 'old minutes')");
        // Created after the row was inserted and never filled, so the old index is empty. The
        // searches below can succeed only if the rebuild read the text back from meetings.
        old.exec("CREATE VIRTUAL TABLE meetings_fts USING fts5(title, transcript, minutes, tokenize='trigram')");
    }
    HistoryManager h(db.string());
    EXPECT_TRUE(log.has("MeetingRepository: Adding missing column: source_type"));
    EXPECT_TRUE(log.has("MeetingRepository: Adding missing column: file_path"));
    EXPECT_TRUE(log.has("MeetingRepository: Syncing FTS5 virtual table."));
    const auto records = h.get_all_meetings();
    ASSERT_EQ(records.size(), 1u);
    // The old row had no such column, so the value shows that migration gives existing records a
    // default.
    EXPECT_EQ(records[0].source_type, "meeting");
    EXPECT_EQ(ids(h.search_meetings("議事録")), ids(records));
    EXPECT_EQ(ids(h.search_meetings("minutes")), ids(records));
}

TEST_F(Store, SpeakerNamesArriveByMigrationWithoutRebuildingTheIndexAndAreKeptAsGiven) {
    // A database of the previous version: every column but the speakers' names.
    std::int64_t id = 0;
    {
        HistoryManager previous(db.string());
        id = add(previous, "定例", "予算を確認した");
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        // Dropping the column turns a current database into the older one, leaving the index as it
        // was. That isolates the case where a column is missing but the index is still good.
        conn.exec("ALTER TABLE meetings DROP COLUMN speaker_names");
    }
    log.clear();
    HistoryManager h(db.string());
    EXPECT_TRUE(log.has("MeetingRepository: Adding missing column: speaker_names"));
    EXPECT_FALSE(log.has("Syncing FTS5 virtual table."));
    // A record from before the migration reads as having no value, which is distinct from an empty
    // JSON object.
    EXPECT_FALSE(h.get_meeting(id)->speaker_names.has_value());
    EXPECT_EQ(ids(h.search_meetings("予算")), std::vector<std::int64_t>{id});

    h.update_meeting(id, {{"speaker_names", std::string(R"({"0":"田中","1":"佐藤"})")}});
    // The JSON keys are strings while the parsed map is keyed by number: "0" becomes 0 and "1"
    // becomes 1.
    EXPECT_EQ(speaker_names_from_json(h.get_meeting(id)->speaker_names), (SpeakerNames{{0, "田中"}, {1, "佐藤"}}));
    EXPECT_EQ(speaker_names_from_json(h.get_all_meetings().at(0).speaker_names).at(1), "佐藤");
}

TEST_F(Store, IndexFollowsEveryChangeInTheSameTransaction) {
    HistoryManager h(db.string());
    const auto id = add(h, "週次定例", "進捗を共有した", "Alpha", "Minutes");
    // Baseline: the invented word is nowhere yet, so the later hit can come only from the minutes
    // update.
    EXPECT_TRUE(h.search_meetings("supercalifragilistic").empty());
    h.update_minutes(id, "決定: supercalifragilistic を採用", "gemma4:e2b");
    EXPECT_EQ(ids(h.search_meetings("supercalifragilistic")), std::vector<std::int64_t>{id});
    EXPECT_EQ(h.get_meeting(id)->minutes_model, "gemma4:e2b");
    h.update_minutes(id, "新しい議事録", "");  // an empty model name keeps the old one
    EXPECT_EQ(h.get_meeting(id)->minutes_model, "gemma4:e2b");
    // Replacing the minutes must also take their old words out of the index, or the record would
    // still be found by text it no longer holds.
    EXPECT_TRUE(h.search_meetings("supercalifragilistic").empty());

    h.add_visual_context(id, 10.0, "/img/b.jpg");
    h.add_visual_context(id, 5.0, "/img/a.jpg", "slide");
    // Frames come back by time, not by insertion: the one at 5.0 was added second and is expected
    // first.
    const auto frames = h.get_visual_context(id);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].image_path, "/img/a.jpg");

    h.delete_meeting(id);
    EXPECT_FALSE(h.get_meeting(id));
    EXPECT_TRUE(h.get_visual_context(id).empty());  // the cascade
    EXPECT_EQ(fts_rows(db), 0);

    // A frame for a meeting that does not exist is refused by the foreign key, and only warned about.
    h.add_visual_context(9999, 1.0, "/img/x.jpg");
    EXPECT_TRUE(log.has("Error adding visual context"));
}

TEST_F(Store, FailedWritesLeaveBothTablesUnchanged) {
    HistoryManager h(db.string());
    const auto id = add(h, "title", "transcript text");
    // A valid column travels with an unknown one. The update is refused as a whole, so the new
    // title must not be stored by itself.
    EXPECT_THROW(h.update_meeting(id, {{"title", std::string("changed")}, {"no_such_column", std::string("x")}}),
                 HistoryError);
    EXPECT_EQ(h.get_meeting(id)->title, "title");
    // Triggers make a write fail part-way: nothing of it may remain.
    {
        // Triggers belong to the database file, not to the connection that creates them, so they
        // also fire for the writes h makes afterwards.
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
        // Fires after the row has changed, so the error arrives when there is already something to
        // undo. Only the title 'boom' sets it off, which leaves other writes unaffected.
        conn.exec("CREATE TRIGGER refuse_update AFTER UPDATE ON meetings WHEN new.title = 'boom' "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END");
        // Claims the index row of a new meeting, so the index insert (the second statement) fails.
        conn.exec("CREATE TRIGGER claim_fts AFTER INSERT ON meetings WHEN new.title = 'boom' "
                  "BEGIN INSERT INTO meetings_fts (rowid, title) VALUES (new.id, 'claimed'); END");
    }
    EXPECT_THROW(h.update_meeting(id, {{"title", std::string("boom")}}), HistoryError);
    EXPECT_EQ(h.get_meeting(id)->title, "title");
    EXPECT_EQ(ids(h.search_meetings("title")), std::vector<std::int64_t>{id});
    EXPECT_THROW(h.add_meeting({.title = "boom", .transcript = "x"}), HistoryError);
    EXPECT_EQ(h.get_all_meetings().size(), 1u);
    // One row, not two: the entry claimed by the trigger was written inside the failed transaction
    // and has to vanish with the meeting.
    EXPECT_EQ(fts_rows(db), 1);
}

TEST_F(Store, SearchCutsWordsAndFilters) {
    HistoryManager h(db.string());
    const auto a = add(h, "予算会議", "来期の議事録を確認した", "Alpha", "Minutes");
    const auto b = add(h, "Design review", "alpha-beta release plan", "Beta", "Strategy");
    const auto c = add(h, "雑談", "特になし", "", "Minutes");
    struct Case {
        std::string query;
        std::vector<std::int64_t> expected;
    } cases[] = {
        {"議事録", {a}},
        {"会議", {a}},               // two characters: found through the two-character index
        {"予算", {a}},
        {"議事録メモ 予算", {a}},      // a long word that matches nothing, a short one that does
        {"来期 plan", {b, a}},        // short and indexed terms together
        {"Alpha", {b, a}},           // case folded, substring; a matches through its project
        {"議事録、release!", {b, a}},  // punctuation separates words; any word matches
        {"雑 x", {c}},               // one-character words only when there is nothing longer
        {"de", {b}},                 // a short Latin term: a case-folded prefix ("Design")
        {"ＡＢＣ議事録", {a}},          // full-width letters separate words
        {"予算 OR 雑談", {c, a}},     // an expanded query's connective is not a term
        {"   ", {c, b, a}},          // blank: no text condition, as for ""
    };
    // Hits come most relevant first; which of two different matches ranks higher is not the point here.
    auto sorted = [](std::vector<std::int64_t> list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    // Inside the loop c is the test case and hides the record id c used in the table above. The
    // query is printed on failure because the cases share one assertion.
    for (const auto& c : cases) EXPECT_EQ(sorted(ids(h.search_meetings(c.query))), sorted(c.expected)) << c.query;
    EXPECT_EQ(ids(h.search_meetings("   ")), (std::vector<std::int64_t>{c, b, a}));  // no text: newest first

    // Blank names are dropped from a filter. Here "Alpha" remains, so c, which was added without a
    // project, is not returned.
    EXPECT_EQ(ids(h.get_meetings_filtered(std::vector<std::string>{"Alpha", ""}, std::nullopt, std::nullopt)),
              std::vector<std::int64_t>{a});
    // With only a blank name nothing remains to filter by, so projects are not restricted: a is
    // returned although it belongs to "Alpha". The category alone leaves out b.
    EXPECT_EQ(ids(h.get_meetings_filtered(std::vector<std::string>{""}, std::vector<std::string>{"Minutes"}, std::nullopt)),
              (std::vector<std::int64_t>{c, a}));
    EXPECT_EQ(ids(h.get_meetings_filtered(std::nullopt, std::vector<std::string>{"Minutes"}, "議事録")),
              std::vector<std::int64_t>{a});
    // A limit of zero means no results, not an unlimited search.
    EXPECT_EQ(h.search_meetings("議事録", 0).size(), 0u);

    // A query made only of punctuation is an error, unlike a blank one, which lists the records.
    // The last entry is an empty quoted phrase.
    for (const std::string bad : {"!", ".", "(", "+", "#", "%", "- -", "^", "\\", "\"\""}) {
        EXPECT_THROW(h.search_meetings(bad), InvalidSearchQuery) << bad;
    }
    // Terms keep the order of the query. The hyphen splits budget from 2024, the one-character と
    // is dropped because longer words exist, and 議事録 also yields its first two characters.
    EXPECT_EQ(search_terms("議事録 と budget-2024 予算 と"), (std::vector<std::string>{"議事録", "議事", "budget", "2024", "予算"}));

    // A related word from a model may hold a NUL (FTS5 would stop reading the expression there)
    // or control characters: it is looked for without them.
    DatabaseConnection connection(db.string());
    MeetingRepository meetings(connection);
    RankedSearch request;
    request.terms = {"予算"};
    // The explicit lengths matter, since building from a plain literal would stop at the first
    // NUL. The 11 bytes are 6 for 議事, 1 for NUL, 3 for 録 and 1 for the control character. The
    // second word has nothing left once its NUL is removed.
    request.related_terms = {std::string("議事\0録\x01", 11), std::string("\0", 1)};
    std::vector<MeetingRecord> found;
    EXPECT_NO_THROW(found = meetings.search_ranked(request));
    EXPECT_EQ(ids(found), std::vector<std::int64_t>{a});
}

TEST_F(Store, AnalyzerNarrowsTheSearchAndItsFailureFallsBack) {
    HistoryManager h(db.string());
    const auto a = add(h, "定例", "予算について議論", "Alpha", "Minutes");
    const auto b = add(h, "定例", "予算の再確認", "Beta", "Minutes");
    std::vector<std::string> seen_projects;
    // Stands in for the model. The first list names projects to prefer and the last holds the
    // terms to search for; the captured vector records which project names the manager passed in.
    h.set_query_analyzer([&](const std::string&, const std::vector<std::string>& projects, const auto&) {
        seen_projects = projects;
        return QueryAnalysis{{"Beta"}, {}, {"予算", "再確認"}};
    });
    // A project the analysis finds ranks its records first; it does not hide the others.
    EXPECT_EQ(ids(h.get_meetings_filtered({}, {}, "Betaの予算")), (std::vector<std::int64_t>{b, a}));
    EXPECT_EQ(seen_projects.size(), 2u);
    EXPECT_TRUE(log.has("HistoryManager: Expanded search query -> 予算 OR 再確認"));

    h.set_query_analyzer([](const std::string&, const auto&, const auto&) -> QueryAnalysis {
        throw std::runtime_error("model offline");
    });
    // When the analyzer throws, the caller sees no exception: the query is searched as typed, with
    // the same result as a plain search.
    EXPECT_EQ(ids(h.get_meetings_filtered({}, {}, "について")), ids(h.search_meetings("について")));
    EXPECT_EQ(ids(h.get_meetings_filtered({}, {}, "について")), std::vector<std::int64_t>{a});
    // A project chosen by the caller does hide other records, unlike one the analyzer suggests.
    // Only a contains the word and it is in "Alpha", so nothing is left.
    EXPECT_TRUE(h.get_meetings_filtered(std::vector<std::string>{"Beta"}, {}, "について").empty());
    EXPECT_TRUE(log.has("HistoryManager: Query expansion failed: model offline"));
}

TEST_F(Store, HybridRanking) {
    HistoryManager h(db.string());
    const auto transcript_only = add(h, "x1", "alpha in transcript");
    const auto in_minutes = add(h, "x2", "text");
    h.update_minutes(in_minutes, "alpha in minutes");
    const auto in_title = add(h, "Alpha title", "text");
    auto hits = h.search_hybrid("alpha", 5);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(ids(hits), (std::vector<std::int64_t>{in_title, in_minutes, transcript_only}));
    // The expected scores fit a base of 0.9 for a match, plus 0.5 when the title has the word and
    // 0.3 when the minutes do: 0.9 + 0.5 = 1.4 here and 0.9 + 0.3 = 1.2 for the next hit.
    EXPECT_DOUBLE_EQ(*hits[0].rank_score, 1.4);
    EXPECT_DOUBLE_EQ(*hits[1].rank_score, 1.2);
    EXPECT_DOUBLE_EQ(*hits[2].rank_score, 0.9);
    EXPECT_EQ(hits[0].search_type, "keyword");

    const auto both = add(h, "alpha both", "text");
    h.update_minutes(both, "ALPHA");
    hits = h.search_hybrid("alpha", 2);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, both);
    // Both additions apply together: 0.9 + 0.5 + 0.3 = 1.7. The upper-case minutes count because
    // matching ignores case.
    EXPECT_DOUBLE_EQ(*hits[0].rank_score, 1.7);
}

TEST_F(Store, ProjectsReassignAndSavings) {
    HistoryManager h(db.string());
    EXPECT_EQ(h.get_roi_metrics().total_chars, 0);
    EXPECT_DOUBLE_EQ(h.get_roi_metrics().time_saved_hours, 0.0);
    const auto a = add(h, "a", std::string(44900, 'x'), "Alpha");
    // あ takes three bytes in UTF-8, so this transcript is 100 characters but 102 bytes. With the
    // 44900 above the total is 45000; counting bytes would give 45002, and counting titles would
    // add 2.
    add(h, "b", "あ" + std::string(99, 'y'), "Beta");  // characters, not bytes
    const auto m = h.get_roi_metrics();
    EXPECT_EQ(m.total_chars, 45000);
    // 45000 characters at 300 a minute make 150 minutes. The yen figure below is 100 for each of
    // those minutes, and the 5.0 hours saved are twice their length.
    EXPECT_EQ(m.estimated_minutes, 150);
    EXPECT_EQ(m.cost_avoided_jpy, 15000);
    EXPECT_DOUBLE_EQ(m.time_saved_hours, 5.0);

    // Returns false when there is nothing to move: an empty source name, or a source equal to the
    // target.
    EXPECT_FALSE(h.reassign_project("", "X"));
    EXPECT_FALSE(h.reassign_project("Alpha", "Alpha"));
    // Deleting a project keeps its meetings and moves them to その他, as the checks below show.
    EXPECT_TRUE(h.delete_project("Alpha"));
    auto projects = h.get_projects();
    std::sort(projects.begin(), projects.end());
    EXPECT_EQ(projects, (std::vector<std::string>{"Beta", "その他"}));
    EXPECT_EQ(h.get_meeting(a)->project_name, "その他");
    EXPECT_EQ(ids(h.search_meetings("その他")), std::vector<std::int64_t>{a});  // the index follows
}

TEST_F(Store, SegmentsRoundTripAndBrokenJsonIsLogged) {
    HistoryManager h(db.string());
    const auto id = h.add_meeting({.title = "t",
                                   .transcript = "hello world",
                                   .transcript_segments = std::vector<Segment>{{0.0, 1.5, "hello", 0}, {1.5, 2.0, "world", std::nullopt}}});
    const auto record = h.get_meeting(id);
    ASSERT_TRUE(record->segments);
    // Speaker 0 is a real speaker and must survive the round trip as 0. The second segment has
    // none and must come back empty, not as 0.
    EXPECT_EQ((*record->segments)[0], (Segment{0.0, 1.5, "hello", 0}));
    EXPECT_FALSE((*record->segments)[1].speaker);
    EXPECT_EQ(h.get_all_meetings()[0].segments, std::nullopt);  // lists keep the JSON text
    EXPECT_TRUE(h.get_all_meetings()[0].transcript_segments->starts_with("[{"));

    const auto empty = add(h, "no segments", "x");
    EXPECT_FALSE(h.get_meeting(empty)->transcript_segments);
    // The update stores the text without checking that it is JSON. The problem shows only on
    // reading, where the record is still returned, without segments and with a log entry.
    h.update_meeting(empty, {{"transcript_segments", std::string("{not json")}});
    EXPECT_FALSE(h.get_meeting(empty)->segments);
    EXPECT_TRUE(log.has("MeetingRepository: Failed to parse transcript_segments for ID"));
}

TEST_F(Store, NotADatabaseFailsConstruction) {
    // SQLite reads the header only when a statement first needs the file, so opening it may
    // succeed and the failure comes during initialisation.
    test::write_file(db, std::string(4096, 'z'));
    // Written out instead of EXPECT_THROW so that the message can be checked too.
    try {
        HistoryManager h(db.string());
        FAIL();
    } catch (const HistoryError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Database initialization failed: ")) << e.what();
    }
}

TEST_F(Store, InMemoryStoresArePrivateAndShareAcrossThreads) {
    HistoryManager one(":memory:"), two(":memory:");
    add(one, "only in one", "text");
    EXPECT_EQ(one.get_all_meetings().size(), 1u);
    EXPECT_TRUE(two.get_all_meetings().empty());
    // The special name is replaced by a named in-memory database. Plain ":memory:" would give each
    // connection a database of its own, while a generated name keeps the two managers apart.
    EXPECT_TRUE(one.db_path().starts_with("file:memdb_"));

    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads are running.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) add(one, "t" + std::to_string(t), "concurrent writes " + std::to_string(i));
        });
    }
    for (auto& w : writers) w.join();
    // Four threads of 25 writes, plus the record added before they started.
    EXPECT_EQ(one.count_meetings(), 101);
    EXPECT_EQ(one.search_meetings("concurrent", 500).size(), 100u);
}

TEST_F(Store, ConcurrentFileWritersAllLand) {
    HistoryManager h(db.string());
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            // An exception leaving a thread ends the whole process, so a write refused because the
            // database is busy would abort the run, not merely fail a check.
            for (int i = 0; i < 20; ++i) add(h, "parallel", "parallel write");
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(h.count_meetings(), 80);
    // Comparing the index with the table shows that no writer stored a meeting without its index
    // row.
    EXPECT_EQ(fts_rows(db), 80);
}

TEST_F(Store, WordsInMostRecordsFindAfterTheRareOnesAndFollowPreferences) {
    // Past a few dozen records, a word found in more than half of them weighs nothing in the
    // ranking and is not scored; it still finds its records, after those with rarer words.
    HistoryManager h(db.string());
    std::vector<std::int64_t> all;
    std::int64_t budget = 0;
    for (int i = 0; i < 80; ++i) {
        // Record 10 is among the oldest. Ordered by age alone it would miss the 50 results
        // requested below, so only its rarer word can put it first.
        const bool rare = i == 10;
        all.push_back(add(h, "定例 " + std::to_string(i), rare ? "会議で予算を決めた" : "会議の記録", i % 2 == 0 ? "A" : "B"));
        if (rare) budget = all.back();
    }
    const auto hits = h.search_meetings("会議 予算", 50);
    ASSERT_EQ(hits.size(), 50u);
    EXPECT_EQ(hits[0].id, budget);
    EXPECT_EQ(hits[1].id, all.back());  // then the newest
    const auto a_only = h.get_meetings_filtered(std::vector<std::string>{"A"}, {}, "会議");
    EXPECT_EQ(a_only.size(), 40u);
    for (const auto& r : a_only) EXPECT_EQ(r.project_name, "A");
    // Returns the query unchanged as the only term, so the preference for "B" is the only thing
    // that can alter the order.
    h.set_query_analyzer([](const std::string& query, const auto&, const auto&) { return QueryAnalysis{{"B"}, {}, {query}}; });
    const auto preferred = h.get_meetings_filtered({}, {}, "会議", 80);
    ASSERT_EQ(preferred.size(), 80u);
    // The 40 records of "B" fill the first half; the other 40 still follow, since 80 were
    // returned.
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(preferred[i].project_name, "B") << i;
}

TEST_F(Store, AShortWordInMostRecordsStillFindsTheLongerWordsItBegins) {
    // "pc" stands alone in most records and begins "pcb" in the newest: all of them are found, newest
    // first, and a record without it is not.
    HistoryManager h(db.string());
    std::vector<std::int64_t> alone, inside;
    for (int i = 0; i < 60; ++i) alone.push_back(add(h, "台数 " + std::to_string(i), "新しいPCの台数"));
    for (int i = 0; i < 10; ++i) inside.push_back(add(h, "設計 " + std::to_string(i), "PCBの設計"));
    add(h, "記録", "会議の記録");
    // Records were added oldest first, so reading each list backwards gives newest first, and the
    // "PCB" records come before the older "PC" ones.
    std::vector<std::int64_t> expected(inside.rbegin(), inside.rend());
    expected.insert(expected.end(), alone.rbegin(), alone.rend());
    // The query is typed in full-width letters and must still match the half-width text. The limit
    // of 100 exceeds the 70 expected hits, so a wrongly matched record would show up.
    EXPECT_EQ(ids(h.search_meetings("ＰＣ", 100)), expected);
}

// A running recording's finals are added one by one, each costing only its own rows; until the
// whole transcript is stored, every reader sees them as the meeting's text, and search finds it.
TEST_F(Store, LiveFinalsAreAppendedShownFoundAndReplacedByTheWholeTranscript) {
    HistoryManager h(db.string());
    const auto other = add(h, "別件", "ここにも予算の話がある");
    const auto meeting = h.add_meeting({.title = "会議録音", .project_name = "その他", .source_type = "recording"});
    ASSERT_TRUE(h.append_live_segments(meeting, {{0.0, 1.5, "来期の予算について"}, {1.5, 3.0, "Printer setup"}}));
    ASSERT_TRUE(h.append_live_segments(meeting, {{3.0, 4.0, "申込みの締め切り", 1}}));
    EXPECT_EQ(fts_rows(db), 2);  // the meeting's own index entry is not rewritten

    // Each final's text followed by one space, as the finished meeting's transcript has it.
    const std::string live_text = "来期の予算についてPrinter setup 申込みの締め切り ";
    const auto read = h.get_meeting(meeting);
    ASSERT_TRUE(read && read->segments);
    EXPECT_EQ(read->transcript, live_text);
    ASSERT_EQ(read->segments->size(), 3u);
    EXPECT_EQ((*read->segments)[2], (Segment{3.0, 4.0, "申込みの締め切り", 1}));
    const auto listed = h.get_all_meetings();
    ASSERT_EQ(listed.front().id, meeting);
    EXPECT_EQ(listed.front().transcript, live_text);

    // Found by words of either index, in their variants, with the filters applied.
    EXPECT_EQ(ids(h.search_meetings("締め切り")), std::vector<std::int64_t>{meeting});
    EXPECT_EQ(ids(h.search_meetings("申込")), std::vector<std::int64_t>{meeting});
    EXPECT_EQ(ids(h.search_meetings("printer")), std::vector<std::int64_t>{meeting});
    const auto budget = ids(h.search_meetings("予算"));
    EXPECT_EQ(std::set<std::int64_t>(budget.begin(), budget.end()), (std::set<std::int64_t>{meeting, other}));
    EXPECT_TRUE(h.get_meetings_filtered(std::vector<std::string>{"Alpha"}, std::nullopt, "締め切り").empty());

    // The whole transcript replaces them: stored once, indexed once, nothing doubled.
    h.update_meeting(meeting, {{"transcript", live_text}, {"transcript_segments", *read->segments},
                               {"source_type", std::string("meeting")}});
    const auto stored = h.get_meeting(meeting);
    EXPECT_EQ(stored->transcript, live_text);
    EXPECT_EQ(stored->segments->size(), 3u);
    EXPECT_EQ(ids(h.search_meetings("締め切り")), std::vector<std::int64_t>{meeting});
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM live_segments").getInt64(), 0);
    EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM live_fts").getInt64(), 0);
    conn.exec("INSERT INTO live_bigram(live_bigram) VALUES('integrity-check')");  // its entries went with them

    // A deleted meeting takes its finals along; a final for it is then refused, not stored.
    const auto second = h.add_meeting({.title = "会議録音 2", .source_type = "recording"});
    ASSERT_TRUE(h.append_live_segments(second, {{0.0, 1.0, "消える発言"}}));
    h.delete_meeting(second);
    EXPECT_TRUE(h.search_meetings("消える発言").empty());
    EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM live_segments").getInt64(), 0);
    EXPECT_FALSE(h.append_live_segments(second, {{1.0, 2.0, "遅れた発言"}}));
    EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM live_segments").getInt64(), 0);
}

// Several processes share the store: it is in WAL mode, so a reader never blocks a writer.
TEST_F(Store, TheStoreIsInWalModeAndReadersDoNotBlockWriters) {
    HistoryManager h(db.string());
    SQLite::Database reader(db.string());
    EXPECT_EQ(reader.execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(reader.execAndGet("PRAGMA auto_vacuum").getInt(), 2);  // incremental: free pages can go back
    reader.exec("BEGIN");
    EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM meetings").getInt64(), 0);  // a read transaction is open
    const auto id = add(h, "書き込み", "読み手がいても書ける");
    EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM meetings").getInt64(), 0);  // its snapshot holds
    reader.exec("COMMIT");
    EXPECT_EQ(h.get_meeting(id)->title, "書き込み");
}
