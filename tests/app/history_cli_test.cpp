// The history commands as a user runs them.
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "store/history_manager.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

class HistoryCli : public ::testing::Test {
protected:
    platform::ProcessResult run(std::vector<std::string> args) { return test::run_kesmira(dir.path(), std::move(args)); }
    store::HistoryManager& store() {
        if (!history) history = std::make_unique<store::HistoryManager>((dir / "roaming/Kesmira/history.db").string());
        return *history;
    }
    test::TempDir dir;
    std::unique_ptr<store::HistoryManager> history;
};

}  // namespace

TEST_F(HistoryCli, ListSearchShowDeleteProjectsStats) {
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
    EXPECT_EQ(records[0]["id"], b);

    auto human = run({"list", "--limit", "1"});
    EXPECT_EQ(std::count(human.stdout_text.begin(), human.stdout_text.end(), '\n'), 1);
    EXPECT_NE(human.stdout_text.find("Design"), std::string::npos);

    auto search = run({"search", "議事録", "--json"});
    ASSERT_EQ(search.exit_code, 0) << search.stderr_text;
    EXPECT_EQ(nlohmann::json::parse(search.stdout_text)[0]["id"], a);
    auto filtered = run({"search", "plan", "--project", "Alpha", "--json"});
    EXPECT_TRUE(nlohmann::json::parse(filtered.stdout_text).empty());

    // What Japanese users type most: words of two characters.
    auto short_word = run({"search", "議事", "--json"});
    ASSERT_EQ(short_word.exit_code, 0) << short_word.stderr_text;
    EXPECT_EQ(nlohmann::json::parse(short_word.stdout_text)[0]["id"], a);

    for (const std::string bad : {"!", "(", "- -"}) {
        auto invalid = run({"search", "--", bad});
        EXPECT_EQ(invalid.exit_code, 2) << bad;
        EXPECT_TRUE(invalid.stderr_text.starts_with("kesmira: invalid search query: the search text holds no word"))
            << invalid.stderr_text;
        EXPECT_NE(invalid.stderr_text.find("e.g. 予算"), std::string::npos);
    }
    for (const std::string blank : {"", " ", "\u3000"}) {
        auto empty = run({"search", blank});
        EXPECT_EQ(empty.exit_code, 2) << blank;
        EXPECT_NE(empty.stderr_text.find("kesmira list"), std::string::npos) << empty.stderr_text;
    }
    // A text that begins with '-' after "--" is the query, not an option.
    auto dashed = run({"search", "--json", "--", "-議事録"});
    EXPECT_EQ(dashed.exit_code, 0) << dashed.stderr_text;

    auto show = run({"show", std::to_string(a), "--json"});
    ASSERT_EQ(show.exit_code, 0) << show.stderr_text;
    const auto shown = nlohmann::json::parse(show.stdout_text);
    EXPECT_EQ(shown["transcript_segments"][0]["speaker"], 1);
    EXPECT_EQ(shown["visual_context"][0]["image_path"], "/records/a.jpg");
    auto show_text = run({"show", std::to_string(a)});
    EXPECT_NE(show_text.stdout_text.find("[00:00.00 - 00:02.50] Speaker 2: 来期の予算"), std::string::npos)
        << show_text.stdout_text;

    auto projects = run({"projects"});
    EXPECT_EQ(projects.stdout_text, "Alpha\nBeta\n");
    auto stats = run({"stats"});
    EXPECT_NE(stats.stdout_text.find("total_chars=26\n"), std::string::npos) << stats.stdout_text;

    EXPECT_EQ(run({"delete", std::to_string(b)}).exit_code, 0);
    auto missing = run({"delete", std::to_string(b)});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.stderr_text.find("no record with ID"), std::string::npos);
    EXPECT_EQ(run({"show", "99999"}).exit_code, 1);
    EXPECT_EQ(run({"show", "abc"}).exit_code, 2);
}

TEST_F(HistoryCli, KnowledgeSyncUsesTheGivenOrConfiguredFolder) {
    test::write_file(dir / "notes/a.md", "alpha");
    test::write_file(dir / "notes/b.txt", "beta");
    auto first = run({"knowledge", "sync", (dir / "notes").string()});
    ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
    EXPECT_EQ(first.stdout_text, "processed=2\nrecord_change=+2\n");

    auto unconfigured = run({"knowledge", "sync"});
    EXPECT_EQ(unconfigured.exit_code, 2);
    EXPECT_NE(unconfigured.stderr_text.find("knowledge_dir"), std::string::npos);

    ASSERT_EQ(run({"config", "set", "knowledge_dir", (dir / "notes").string()}).exit_code, 0);
    fs::remove(dir / "notes/b.txt");
    auto second = run({"knowledge", "sync"});
    EXPECT_EQ(second.stdout_text, "processed=0\nrecord_change=-1\n");
    EXPECT_EQ(run({"knowledge", "sync", (dir / "nowhere").string()}).exit_code, 1);
}

TEST_F(HistoryCli, PeopleReadLocalTimeScriptsGetTheStoredUtc) {
    const auto id = store().add_meeting({.title = "朝会", .transcript = "本日の予定"});
    const std::string utc = store().get_meeting(id)->timestamp;
    std::tm parsed{};
    ASSERT_NE(::strptime(utc.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr);
    const std::time_t tokyo_seconds = ::timegm(&parsed) + 9 * 3600;
    std::tm tokyo{};
    ::gmtime_r(&tokyo_seconds, &tokyo);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &tokyo);

    auto listed = test::run_kesmira(dir.path(), {"list"}, {{"TZ", "JST-9"}});
    ASSERT_EQ(listed.exit_code, 0) << listed.stderr_text;
    EXPECT_NE(listed.stdout_text.find(expected), std::string::npos) << listed.stdout_text << " / " << expected;
    auto shown = test::run_kesmira(dir.path(), {"show", std::to_string(id)}, {{"TZ", "JST-9"}});
    EXPECT_NE(shown.stdout_text.find(std::string("Date:      ") + expected + "\n"), std::string::npos) << shown.stdout_text;
    auto json = test::run_kesmira(dir.path(), {"list", "--json"}, {{"TZ", "JST-9"}});
    EXPECT_EQ(nlohmann::json::parse(json.stdout_text)[0]["timestamp"], utc);
}
