// Search meets the usual Japanese spellings of a word: long-vowel marks, okurigana, width and case.
// The pairs and near misses come from how Japanese is written (and from the rules Lucene's and
// Sudachi's analysers apply), not from the normaliser's code.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/search_text.h"
#include "store/history_manager.h"
#include "support/previous_index_layout.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::store;
namespace fs = std::filesystem;

namespace {

std::set<std::int64_t> id_set(const std::vector<MeetingRecord>& records) {
    std::set<std::int64_t> out;
    for (const auto& r : records) out.insert(r.id);
    return out;
}
std::vector<std::int64_t> id_list(const std::vector<MeetingRecord>& records) {
    std::vector<std::int64_t> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

// Spellings of one word that users write interchangeably.
const std::vector<std::vector<std::string>> kVariantGroups = {
    // the long-vowel mark at the end of a katakana word
    {"プリンター", "プリンタ"},
    {"ユーザー", "ユーザ"},
    {"コンピューター", "コンピュータ"},
    // okurigana
    {"申し込み", "申込み", "申込"},
    {"取り扱い", "取扱い"},
    {"打ち合わせ", "打合せ"},
    {"問い合わせ", "問合せ"},
    // width
    {"ＰＣ", "PC"},
    {"ﾒｰﾙ", "メール"},
    {"ＧｉｔＨｕｂ", "GitHub"},
    {"ｻｰﾊﾞｰ", "サーバ"},
    // case
    {"GitHub", "GITHUB", "github"},
};

class SpellingVariants : public ::testing::Test {
protected:
    test::TempDir dir;
    test::LogCapture log;
};

}  // namespace

TEST_F(SpellingVariants, EverySpellingFindsTheOthersInTranscriptsMinutesAndDocuments) {
    int round = 0;
    for (const auto& group : kVariantGroups) {
        for (const auto& stored : group) {
            const auto folder = dir / ("round-" + std::to_string(round));
            HistoryManager h((folder / "history.db").string());
            std::set<std::int64_t> holders;
            holders.insert(
                h.add_meeting({.title = "定例", .transcript = "来週までに" + stored + "の件を確認します。"}));
            const auto with_minutes = h.add_meeting({.title = "週次", .transcript = "進捗の共有"});
            h.update_minutes(with_minutes, "## 決定事項\n- " + stored + "について担当を決めた");
            holders.insert(with_minutes);
            test::write_file(folder / "knowledge" / "notes.md", "# 手順\n" + stored + "の手順をまとめる。\n");
            h.sync_knowledge((folder / "knowledge").string());
            for (const auto& record : h.get_all_meetings()) {
                if (record.source_type == "document") holders.insert(record.id);
            }
            h.add_meeting({.title = "雑談", .transcript = "天気の話をしました。"});
            ASSERT_EQ(holders.size(), 3u);
            for (const auto& query : group) {
                EXPECT_EQ(id_set(h.search_meetings(query)), holders) << "stored " << stored << ", searched " << query;
            }
            ++round;
        }
    }
}

TEST_F(SpellingVariants, NearMissesStayApart) {
    // (stored, searched): words that differ in a mark inside the word, a kana that is not
    // okurigana, or a longer word that only begins like a variant.
    const std::vector<std::pair<std::string, std::string>> misses = {
        {"ビル", "ビール"},     {"ビール", "ビル"}, {"スーパー", "スパー"},         {"スパー", "スーパー"},
        {"コーヒー", "コピー"}, {"古い本", "古本"}, {"ユーザビリティ", "ユーザー"}, {"サーバント", "サーバー"},
        {"データ", "デート"},
    };
    HistoryManager h((dir / "history.db").string());
    for (const auto& [stored, query] : misses) {
        const auto id = h.add_meeting({.title = "記録", .transcript = "今日は" + stored + "の話をした。"});
        for (const auto& record : h.search_meetings(query)) {
            EXPECT_NE(record.id, id) << query << " found " << stored;
        }
    }
}

TEST_F(SpellingVariants, ARecordWithTheExactSpellingRanksAboveOneWithOnlyAVariant) {
    // (searched spelling, a variant of it): the variant's record is newer and holds the word in
    // its title and many times over, so only the spelling can put the other record first.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"プリンタ", "プリンター"}, {"プリンター", "プリンタ"}, {"申込", "申し込み"},
        {"申し込み", "申込"},       {"取扱い", "取り扱い"},     {"ユーザー", "ユーザ"},
    };
    for (const auto& [query, variant] : cases) {
        HistoryManager h(":memory:");
        const auto exact =
            h.add_meeting({.title = "議事録", .transcript = "午後に" + query + "の件を話した。長い議論が続いた。"});
        std::string repeated;
        for (int i = 0; i < 8; ++i) repeated += variant + "の件。";
        const auto other = h.add_meeting({.title = variant, .transcript = repeated});
        const auto found = id_list(h.search_meetings(query));
        EXPECT_EQ(found, (std::vector<std::int64_t>{exact, other})) << query << " / " << variant;
    }
}

TEST_F(SpellingVariants, QuotedPhrasesAreFoundInTheirOwnSpellingAndWhole) {
    HistoryManager h(":memory:");
    const auto short_form = h.add_meeting({.title = "A", .transcript = "プリンタの設定を確認した"});
    const auto long_form = h.add_meeting({.title = "B", .transcript = "プリンターの設定を確認した"});
    const auto sync = h.add_meeting({.title = "C", .transcript = "Weekly Sync meeting notes"});
    h.add_meeting({.title = "D", .transcript = "weekly planning and a sync later"});
    EXPECT_EQ(id_list(h.search_meetings("\"プリンタ\"")), std::vector<std::int64_t>{short_form});
    EXPECT_EQ(id_list(h.search_meetings("\"プリンター\"")), std::vector<std::int64_t>{long_form});
    EXPECT_EQ(id_list(h.search_meetings("\"weekly sync\"")), std::vector<std::int64_t>{sync});
    // Without quotes the words are alternatives, as before.
    EXPECT_EQ(h.search_meetings("weekly sync").size(), 2u);
    // Filters and plain words keep working beside a phrase.
    EXPECT_EQ(id_list(h.get_meetings_filtered(std::vector<std::string>{}, std::nullopt, "\"プリンター\" 設定")).front(),
              long_form);
}

namespace {

void expect_sound_indexes(const fs::path& db_path) {
    SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    db.exec("INSERT INTO meetings_fts(meetings_fts) VALUES('integrity-check')");  // throws if out of step
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM meetings").getInt64(),
              db.execAndGet("SELECT COUNT(*) FROM meetings_fts").getInt64());
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM meetings").getInt64(),
              db.execAndGet("SELECT COUNT(*) FROM meetings_bigram_docsize").getInt64());
    EXPECT_FALSE(db.tableExists("meetings_fts_next"));
    EXPECT_FALSE(db.tableExists("meetings_bigram_next"));
}

}  // namespace

TEST_F(SpellingVariants, AnOlderIndexIsSearchedWhileItsSuccessorIsBuiltAndNoRecordIsLost) {
    const auto db_path = dir / "history.db";
    std::vector<std::int64_t> ids;
    {
        HistoryManager previous(db_path.string());
        for (int i = 0; i < 30; ++i) {
            ids.push_back(previous.add_meeting({.title = "会議 " + std::to_string(i),
                                                .transcript = "申し込みの締め切りとプリンターの件 " + std::to_string(i),
                                                .project_name = "Alpha"}));
        }
    }
    test::make_previous_index_layout(db_path);

    HistoryManager h(db_path.string());
    EXPECT_TRUE(log.has("rebuilt in the background"));
    auto state = h.index_rebuild_progress();
    EXPECT_FALSE(state.finished);
    EXPECT_EQ(state.done, 0);
    EXPECT_EQ(state.total, 30);
    // The old index answers as it did: its own spellings, not yet the variants.
    EXPECT_EQ(h.search_meetings("申し込み").size(), 30u);
    EXPECT_TRUE(h.search_meetings("申込").empty());

    // Part of the way, with writes on both sides of the rebuild's progress.
    std::vector<IndexRebuildProgress> seen;
    const auto partial =
        h.rebuild_index([&](const IndexRebuildProgress& p) { seen.push_back(p); }, [&] { return seen.size() >= 1; });
    ASSERT_FALSE(partial.finished);
    ASSERT_GT(partial.done, 0);
    ASSERT_LT(partial.done, 30);
    const auto added =
        h.add_meeting({.title = "新規", .transcript = "問い合わせ窓口の取り扱い", .project_name = "Beta"});
    h.delete_meeting(ids.front());                                                  // already in the new index
    h.delete_meeting(ids.back());                                                   // not yet in it
    h.update_meeting(ids[1], {{"transcript", std::string("ユーザーの申し込み")}});  // already in it
    h.reassign_project("Alpha", "Gamma");
    EXPECT_EQ(h.search_meetings("申し込み").size(), 28u);  // the old index, kept in step
    EXPECT_EQ(id_list(h.search_meetings("問い合わせ")), std::vector<std::int64_t>{added});

    state = h.rebuild_index();
    EXPECT_TRUE(state.finished);
    EXPECT_EQ(state.done, 29);
    EXPECT_EQ(state.total, 29);
    expect_sound_indexes(db_path);
    // Now the variants meet: every record holding 申し込み is found by 申込, none is lost.
    EXPECT_EQ(h.search_meetings("申込").size(), 28u);
    EXPECT_EQ(id_list(h.search_meetings("ユーザ")), std::vector<std::int64_t>{ids[1]});
    EXPECT_EQ(id_list(h.search_meetings("問合せ")), std::vector<std::int64_t>{added});
    EXPECT_EQ(h.get_meetings_filtered(std::vector<std::string>{"Gamma"}, std::nullopt, "プリンタ").size(), 27u);
    EXPECT_TRUE(h.get_meetings_filtered(std::vector<std::string>{"Alpha"}).empty());

    // A later start finds nothing to do.
    log.clear();
    HistoryManager again(db_path.string());
    EXPECT_TRUE(again.index_rebuild_progress().finished);
    EXPECT_FALSE(log.has("Syncing FTS5 virtual table."));
    EXPECT_FALSE(log.has("rebuilt in the background"));
}

namespace {

// Rebuilds the index of the database in the folder, writing one line per step, until killed.
int rebuild_writer(const std::string& folder) {
    HistoryManager history((fs::path(folder) / "history.db").string());
    std::ofstream journal(fs::path(folder) / "steps.txt", std::ios::app);
    history.rebuild_index([&](const IndexRebuildProgress& p) { journal << p.done << "\n" << std::flush; });
    return 0;
}
const test::HelperRegistration rebuild_writer_helper("rebuild-writer", rebuild_writer);

}  // namespace

TEST_F(SpellingVariants, ARebuildKilledMidwayGoesOnAtTheNextStartAndEndsSound) {
    const auto db_path = dir / "history.db";
    const std::string body(6000, 'x');
    {
        HistoryManager previous(db_path.string());
        for (int i = 0; i < 400; ++i) {
            previous.add_meeting(
                {.title = "記録 " + std::to_string(i), .transcript = body + " 取り扱いの説明 " + std::to_string(i)});
        }
    }
    test::make_previous_index_layout(db_path);

    std::mt19937 random(7);
    bool killed_midway = false;
    for (int round = 0; round < 5 && !killed_midway; ++round) {
        std::remove((dir / "steps.txt").c_str());
        const pid_t child = test::start_helper("rebuild-writer", dir.path().string());
        ASSERT_GT(child, 0);
        ASSERT_TRUE(test::wait_until(
            [&] {
                const auto text = test::read_file(dir / "steps.txt");
                return std::count(text.begin(), text.end(), '\n') >= 2;
            },
            std::chrono::seconds(60)));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);

        log.clear();
        HistoryManager h(db_path.string());
        const auto state = h.index_rebuild_progress();
        if (state.finished) break;  // the rebuild won the race; nothing was left to resume
        killed_midway = true;
        EXPECT_TRUE(log.has("Resuming the rebuild of the search index"));
        EXPECT_GT(state.done, 0);
        // Searching still works, on the old index, mid-rebuild.
        EXPECT_EQ(h.search_meetings("取り扱い").size(), 50u);
        EXPECT_TRUE(h.rebuild_index().finished);
    }
    EXPECT_TRUE(killed_midway) << "every rebuild finished before the kill";
    expect_sound_indexes(db_path);
    HistoryManager h(db_path.string());
    EXPECT_EQ(h.search_meetings("取扱", 1000).size(), 400u);
}

TEST_F(SpellingVariants, ARebuildLeftByAnotherProgramVersionStartsAgain) {
    const auto db_path = dir / "history.db";
    {
        HistoryManager previous(db_path.string());
        for (int i = 0; i < 40; ++i)
            previous.add_meeting({.title = "x", .transcript = "打ち合わせ " + std::to_string(i)});
    }
    test::make_previous_index_layout(db_path);
    {
        HistoryManager started(db_path.string());
        int steps = 0;
        ASSERT_FALSE(
            started.rebuild_index([&](const IndexRebuildProgress&) { ++steps; }, [&] { return steps >= 1; }).finished);
    }
    {
        // Its new index was laid out by some other version of the program.
        SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE);
        db.exec("UPDATE kesmira_meta SET value = 'variants-0/icu-1' WHERE key = 'index_rebuild_target'");
    }
    log.clear();
    HistoryManager h(db_path.string());
    EXPECT_TRUE(log.has("rebuilt in the background"));
    EXPECT_EQ(h.index_rebuild_progress().done, 0);
    EXPECT_TRUE(h.rebuild_index().finished);
    expect_sound_indexes(db_path);
    EXPECT_EQ(h.search_meetings("打合せ", 100).size(), 40u);
}

TEST_F(SpellingVariants, QuotesStayExactThroughEveryExpansionAndTheTypedSpellingComesFirst) {
    HistoryManager h(":memory:");
    // Added so that the newest-first order would put the variants first; no title holds a term.
    const auto mouskomi = h.add_meeting({.title = "受付 1", .transcript = "申込みの受付を始めた"});
    const auto moushikomi = h.add_meeting({.title = "受付", .transcript = "申し込みの受付を始めた"});
    const auto moushikomi_short = h.add_meeting({.title = "受付 2", .transcript = "申込の受付を始めた"});
    const auto printer_long = h.add_meeting({.title = "機器", .transcript = "プリンターを交換した"});
    const auto printer = h.add_meeting({.title = "機器 2", .transcript = "プリンタを交換した"});
    const auto toriatsukai = h.add_meeting({.title = "注意", .transcript = "取扱いに注意すること"});
    const auto toriatsukai_long = h.add_meeting({.title = "注意 2", .transcript = "取り扱いに注意すること"});

    // The analysers that widen a search: the offline one (the text's words without their quotes)
    // and a model's related words (a spelling variant among them).
    const QueryAnalyzerFn offline = [](const std::string& query, const auto&, const auto&) {
        return QueryAnalysis{{}, {}, content_words(query), std::nullopt};
    };
    const QueryAnalyzerFn related = [](const std::string& query, const auto&, const auto&) {
        const std::map<std::string, std::vector<std::string>> others = {
            {"申込み", {"申し込み", "申込"}}, {"申込", {"申し込み"}}, {"申し込み", {"申込"}},
            {"プリンター", {"プリンタ"}},     {"プリンタ", {"プリンター"}}, {"取扱い", {"取り扱い"}},
            {"取り扱い", {"取扱"}}};
        auto words = content_words(query);
        const size_t own = words.size();
        for (size_t i = 0; i < own; ++i) {
            if (const auto found = others.find(words[i]); found != others.end())
                words.insert(words.end(), found->second.begin(), found->second.end());
        }
        return QueryAnalysis{{}, {}, words, own};
    };
    struct Case {
        std::string query;
        std::vector<std::int64_t> first;  // these, in this order, ahead of anything else
        std::set<std::int64_t> all;       // and exactly these found
    };
    const std::vector<Case> cases = {
        {"\"申込み\"", {mouskomi}, {mouskomi}},
        {"\"プリンター\"", {printer_long}, {printer_long}},
        {"\"取扱い\"", {toriatsukai}, {toriatsukai}},
        {"\"申込み\" 注意", {mouskomi}, {mouskomi, toriatsukai, toriatsukai_long}},
        {"申込み", {mouskomi}, {mouskomi, moushikomi, moushikomi_short}},
        {"申込みの件", {mouskomi}, {mouskomi, moushikomi, moushikomi_short}},  // a particle after it
        {"申込", {}, {mouskomi, moushikomi, moushikomi_short}},  // 申込み holds it as typed
        {"取扱い", {toriatsukai}, {toriatsukai, toriatsukai_long}},
        {"申し込み", {moushikomi}, {mouskomi, moushikomi, moushikomi_short}},
        {"プリンタ", {printer}, {printer, printer_long}},
        {"取り扱い", {toriatsukai_long}, {toriatsukai, toriatsukai_long}},
    };
    const std::vector<std::pair<std::string, QueryAnalyzerFn>> analysers = {
        {"none", {}}, {"offline", offline}, {"related words", related}};
    for (const auto& [name, analyser] : analysers) {
        h.set_query_analyzer(analyser ? analyser : QueryAnalyzerFn([](const std::string& q, const auto&, const auto&) {
            return keyword_only_analysis(q);
        }));
        for (const auto& c : cases) {
            // The window's filtered search and the plain one go through the same expansion.
            const auto found = analyser ? id_list(h.get_meetings_filtered(std::nullopt, std::nullopt, c.query))
                                        : id_list(h.search_meetings(c.query));
            SCOPED_TRACE(name + ": " + c.query);
            EXPECT_EQ(std::set<std::int64_t>(found.begin(), found.end()), c.all);
            ASSERT_GE(found.size(), c.first.size());
            EXPECT_EQ(std::vector<std::int64_t>(found.begin(), found.begin() + c.first.size()), c.first);
        }
    }
}
